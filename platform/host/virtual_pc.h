// What the parts of the virtual PC need of one another; not for the core.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/screen_painter.h"
#include "platform/host/settings.h"

namespace hostpc {

// ---------------------------------------------------------------------------
// machine.cpp
// Back to power-on: devices unmapped, pollables and controller detached,
// interrupt flag set, every vector at its BIOS value.
void ResetBus();
// Like WaitUntil, but ends early, as a halted processor woken by an
// interrupt, when an interrupt was delivered, a wake descriptor became ready
// or a key arrived; at once when an interrupt came since the previous Halt
// ended (the caller may have polled before it). The idle wait of the program.
void Halt(uint64_t deadlineNs);
// Delivers pending interrupts while the flag is set (no pollable service).
void DeliverInterrupts();
// Where the BIOS's own handler of a vector lies (the vector's value at
// power-on): F000:E000 + 4 * vector.
uint32_t BiosVector(uint8_t vector);
// A platform call that only looks at the machine (a port read, the tick
// count, the keyboard test). Many in a row with nothing else happening make
// a short wait, so a tight poll loop neither burns a host core nor, with the
// virtual clock, stops time.
void NotePoll();

// ---------------------------------------------------------------------------
// bios.cpp
void ResetBios(uint32_t startTicks, uint8_t modelByte, uint8_t submodel);
// The tick count that BIOS time starts from today (local time of day).
uint32_t TicksOfLocalTime();
void SetTicks(uint32_t ticks);
void AddTicks(uint32_t ticks);
struct CursorState {
    uint8_t row = 0;           // 0-based, page 0
    uint8_t column = 0;        // 0-based
    uint8_t startLine = 6;     // cursor shape; bit 5 of the start line hides it
    uint8_t endLine = 7;
};
const CursorState& Cursor();
std::vector<std::pair<uint8_t, uint8_t>>& CursorShapeLog();

// ---------------------------------------------------------------------------
// video.cpp
void ResetVideo(Adapter adapter);
Adapter CurrentAdapter();
uint8_t CurrentVideoMode();     // 3 on colour adapters, 7 on the monochrome one
uint16_t ActiveVideoSegment();  // B800h or B000h
uint16_t ActiveCell(uint8_t row, uint8_t column);  // 0-based, page 0 of the active segment
// Bumped by every video store and cursor change, so the local screen can
// tell when to redraw.
uint64_t ScreenGeneration();
void NoteScreenChange();
// The active page 0 and the hardware cursor, as the sysop would see them.
void TakeScreenPicture(ScreenPicture& picture);
// Byte of the video memory at a linear address in B0000h..BFFFFh (FFh elsewhere).
uint8_t VideoByteAt(uint32_t linear);

// ---------------------------------------------------------------------------
// local_screen.cpp
// CP437 code as UTF-8 (0x00 shows as a blank).
const char* Cp437Utf8(uint8_t ch);
void StartLocalScreen();                   // HOSTPC_SCREEN=tty: raw terminal, keyboard, drawing
void FinishLocalScreen();                  // final draw and terminal restored; idempotent
bool WriteScreenDump(const std::string& path);  // path, path + ".attr" and path + ".cursor"
void WriteStderrEcho(uint8_t ch);          // the headless console copy on standard error
bool LocalScreenActive();
void EmergencyRestoreTerminal();           // async-signal-safe: termios, colours, cursor
void RingTerminalBell();                   // one BEL to the sysop's terminal, rate-limited

// ---------------------------------------------------------------------------
// environment.cpp
void ResetProgram();        // environment, arguments, exit steps, heap, transcript, beeps
void ServicePendingSignal();  // a SIGINT/SIGTERM/SIGHUP seen: orderly exit
void UseTestEnvironment(bool enabled);
void SetProgramArguments(const std::vector<std::string>& arguments);
void SetStderrEcho(bool enabled);
std::string& Transcript();
uint32_t& BeepCounter();
void SetScreenDumpPath(const std::string& path);
void SetTestEnvironmentVariable(const std::string& name, const std::string& value);
void UnsetTestEnvironmentVariable(const std::string& name);
void AttachKeyboard();          // the keyboard's timed work as a pollable
void InstallSignalHandlers();   // the real program only
// Runs body as the program: an ExitProgram inside it comes back here with
// its code (after the exit steps ran); -1 when body returns.
int RunCaught(void (*body)(void*), void* context);

// An EGA or VGA text mode of `rows` rows (43, 50) as the BIOS data area
// tells it; until the next ResetBios.
void SetTextRows(uint8_t rows);

// ---------------------------------------------------------------------------
// dos_files.cpp
void ResetFiles(const std::string& driveC, int64_t diskFree);  // closes every handle
void SetDiskFree(int64_t bytes);

}  // namespace hostpc
