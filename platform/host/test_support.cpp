/*
 * Rebuilds the virtual PC's shared machine state for a test, runs a test's function as the
 * program, and reads back the screen, transcript and counters it left. Nearly everything forwards
 * to the machine's own modules, and no state is kept here. A test therefore calls ResetMachine
 * first, sets arguments and environment after it because the reset empties them, then calls
 * RunProgram and reads the results.
 */
#include "platform/host/test_support.h"

#include "platform/common/console.h"
#include "platform/host/console_export.h"
#include "platform/host/fossil_service.h"
#include "platform/host/keyboard.h"
#include "platform/host/machine.h"
#include "platform/host/serial_line.h"
#include "platform/host/virtual_pc.h"
#include "platform/platform.h"

namespace hostpc::test {
namespace {

Adapter AdapterOf(Video video) {
    switch (video) {
    case Video::Vga: return Adapter::Vga;
    case Video::Ega: return Adapter::Ega;
    case Video::Mcga: return Adapter::Mcga;
    case Video::Cga: return Adapter::Cga;
    case Video::Mda: return Adapter::Mda;
    case Video::EgaWithMda: return Adapter::EgaWithMda;
    }
    // Reached only by a value outside the enumerators, which then counts as a VGA.
    return Adapter::Vga;
}

// RunCaught takes a plain function and an untyped context, so the std::function travels by address
// and is called through a const pointer again.
void CallBody(void* context) { (*static_cast<const std::function<void()>*>(context))(); }

}  // namespace

void ResetMachine(const MachineOptions& options) {
    FinishLocalScreen();
    FinishConsoleExport();
    serial::DetachComPorts();
    fossil::Reset();
    UseVirtualClock(options.virtualClock);
    ResetBus();
    ResetVideo(AdapterOf(options.video));
    ResetBios(options.startTicks, options.modelByte, options.submodel);
    console::ConsoleReset();
    keyboard::Reset();
    AttachKeyboard();
    ResetProgram();
    UseTestEnvironment(true);
    SetStderrEcho(false);
    // The -1 lifts any disk limit, so a test that wants a full disk sets it after the reset.
    ResetFiles(options.driveC, -1);
}

int RunProgram(const std::function<void()>& body) {
    return RunCaught(CallBody, const_cast<std::function<void()>*>(&body));
}

void SetArguments(const std::vector<std::string>& arguments) { SetProgramArguments(arguments); }
void SetEnvironment(const std::string& name, const std::string& value) { SetTestEnvironmentVariable(name, value); }
void UnsetEnvironment(const std::string& name) { UnsetTestEnvironmentVariable(name); }

void SetBiosTicks(uint32_t ticks) { SetTicks(ticks); }
void AdvanceTicks(uint32_t ticks) { AddTicks(ticks); }

namespace {
// Row or column 0 would wrap to 255 when 1 is subtracted, so it yields FFFFh instead, and
// character and attribute both read FFh. A cell of 1F41h gives character 41h and attribute 1Fh.
uint16_t CellAt(uint8_t row, uint8_t column) {
    if (row < 1 || column < 1) return 0xFFFF;
    return ActiveCell(static_cast<uint8_t>(row - 1), static_cast<uint8_t>(column - 1));
}
}  // namespace

uint8_t CellChar(uint8_t row, uint8_t column) { return static_cast<uint8_t>(CellAt(row, column) & 0xFF); }
uint8_t CellAttribute(uint8_t row, uint8_t column) { return static_cast<uint8_t>(CellAt(row, column) >> 8); }

std::string ScreenRowUtf8(uint8_t row) {
    std::string text;
    for (uint8_t column = 1; column <= 80; ++column) text += Cp437Utf8(CellChar(row, column));
    return text;
}

std::string ConsoleTranscript() { return Transcript(); }
std::vector<std::pair<uint8_t, uint8_t>> CursorShapeCalls() { return CursorShapeLog(); }
uint32_t BeepCount() { return BeepCounter(); }
// The hostpc:: prefix is needed here and in the next two functions: without it the name would find
// the test function itself and recurse.
void SetScreenDumpPath(const std::string& path) { hostpc::SetScreenDumpPath(path); }
void SetDiskFree(int64_t bytes) { hostpc::SetDiskFree(bytes); }
void SetTextRows(uint8_t rows) { hostpc::SetTextRows(rows); }

}  // namespace hostpc::test
