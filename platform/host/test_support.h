// Test control of the virtual PC: a fresh machine per test, the program run
// in-process with its exit code caught, and views of what it left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hostpc::test {

enum class Video { Vga, Ega, Mcga, Cga, Mda };

struct MachineOptions {
    Video video = Video::Vga;
    bool virtualClock = true;      // the clock moves only when told, or when the program waits
    uint32_t startTicks = 0x40000; // BIOS tick count at power-on
    std::string driveC = "/";      // the directory C:\ stands for
    uint8_t modelByte = 0xFC;      // BIOS model byte at F000:FFFE (FCh: AT class)
};

// Powers on a fresh virtual PC: video memory blank, cursor home, window the
// whole screen, vectors at their BIOS values, devices detached, no screen
// shown, keyboard empty, environment and arguments empty, exit steps cleared.
void ResetMachine(const MachineOptions& options = {});

// Runs body as the program. Returns the exit code given to pc::ExitProgram
// (after the exit steps ran), or -1 when body returned without exiting.
int RunProgram(const std::function<void()>& body);

void SetArguments(const std::vector<std::string>& arguments);
void SetEnvironment(const std::string& name, const std::string& value);
void UnsetEnvironment(const std::string& name);

void SetBiosTicks(uint32_t ticks);
void AdvanceTicks(uint32_t ticks);

// The screen as video memory holds it (page 0 at the active segment).
uint8_t CellChar(uint8_t row, uint8_t column);
uint8_t CellAttribute(uint8_t row, uint8_t column);
std::string ScreenRowUtf8(uint8_t row);  // 80 characters, CP437 shown as Unicode

// What the program wrote to the console as the kit's own messages (usage,
// not found, fatal error): the bytes as written.
std::string ConsoleTranscript();

// Calls made to the BIOS cursor-shape service, newest last (start, end).
std::vector<std::pair<uint8_t, uint8_t>> CursorShapeCalls();
uint32_t BeepCount();

}  // namespace hostpc::test
