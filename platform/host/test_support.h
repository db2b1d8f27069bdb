// Test control of the virtual PC: a fresh machine per test, the program run
// in-process with its exit code caught, and views of what it left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hostpc::test {

// EgaWithMda: a colour EGA beside an active monochrome display (mode 7,
// memory at B000h; the EGA's BIOS still answers its information query).
enum class Video { Vga, Ega, Mcga, Cga, Mda, EgaWithMda };

struct MachineOptions {
    Video video = Video::Vga;
    bool virtualClock = true;      // the clock moves only when told, or when the program waits
    uint32_t startTicks = 0x40000; // BIOS tick count at power-on
    std::string driveC = "/";      // the directory C:\ stands for
    uint8_t modelByte = 0xFC;      // BIOS model byte at F000:FFFE (FCh: AT class)
    uint8_t submodel = 0x01;       // submodel in the INT 15h C0h table (FCh/04h: a PS/2)
};

// Powers on a fresh virtual PC: video memory blank, cursor home, window the
// whole screen, vectors at their BIOS values, devices detached, no screen
// shown, keyboard empty, environment and arguments empty, exit steps cleared.
void ResetMachine(const MachineOptions& options = {});

// Runs body as the program. Returns the exit code given to pc::ExitProgram
// (after the exit steps ran), or -1 when body returned without exiting.
// The exit leaves body by longjmp: objects with destructors that body's own
// frames hold at that moment are not destroyed, so keep them outside body.
int RunProgram(const std::function<void()>& body);

void SetArguments(const std::vector<std::string>& arguments);
void SetEnvironment(const std::string& name, const std::string& value);
void UnsetEnvironment(const std::string& name);

void SetBiosTicks(uint32_t ticks);
void AdvanceTicks(uint32_t ticks);

// The screen as video memory holds it (page 0 at the active segment);
// rows and columns count from 1.
uint8_t CellChar(uint8_t row, uint8_t column);
uint8_t CellAttribute(uint8_t row, uint8_t column);
std::string ScreenRowUtf8(uint8_t row);  // 80 characters, CP437 shown as Unicode

// What the program wrote to the console as the kit's own messages (usage,
// not found, fatal error): the bytes as written.
std::string ConsoleTranscript();

// Calls made to the BIOS cursor-shape service, newest last (start, end).
std::vector<std::pair<uint8_t, uint8_t>> CursorShapeCalls();
uint32_t BeepCount();

// Where pc::ExitProgram writes the screen dump (empty: none), as
// HOSTPC_SCREEN_DUMP does for the program.
void SetScreenDumpPath(const std::string& path);
// The disk takes only this many more bytes (a full disk shows as short
// writes); -1 for no limit.
void SetDiskFree(int64_t bytes);
// A taller text screen (43 or 50 rows, as an EGA or VGA gives) for the
// console that is reset next.
void SetTextRows(uint8_t rows);

}  // namespace hostpc::test
