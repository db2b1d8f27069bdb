// Start-up and shutdown of a door run: the command line, SYSTEM, the node
// configuration, the drop file, the capture file, the port and the console.
#include "kit/lifecycle/lifecycle.h"

#include <cstdint>

#include "common/text.h"
#include "kit/control/status_bar.h"
#include "kit/control/time_keeping.h"
#include "kit/lifecycle/capture_file.h"
#include "kit/lifecycle/command_line.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/session_paths.h"
#include "kit/output/line_drain.h"
#include "kit/output/sysop_notice.h"
#include "serial/fossil_driver.h"
#include "serial/fossil_interface.h"
#include "serial/port.h"
#include "serial/port_status.h"

namespace {

constexpr uint8_t kBullet = 0xFE;  // the mark in front of every refusal

constexpr uint16_t kErrorFileNotFound = 2;  // DOS's own

// The session's port: the first open is only there to apply the resource
// overrides; the session runs on the second.
constexpr uint16_t kFirstOpenInSize = 2148;
constexpr uint16_t kFirstOpenOutSize = 4096;
constexpr uint16_t kSessionBufferSize = 1000;
// Closing the port neither restores the UART's earlier registers nor lowers
// DTR and RTS, so the caller stays connected after the door.
constexpr uint16_t kKeepLineOptions = 0x30;

constexpr char kKitBanner[] = "TQ Door Kit v1.0 - door kit for Torvik/Q family BBS doors, local and serial";
static_assert(sizeof(kKitBanner) - 1 == 75, "the kit's banner line is 75 characters");

constexpr uint8_t kScreenColumns = 80;
constexpr uint8_t kStatusBarRows = 2;

void ConsoleWriteText(const Text& text) {
    for (uint16_t i = 1; i <= text.Length(); ++i) pc::ConsoleWriteChar(text.At(static_cast<uint8_t>(i)));
}

void ConsoleWriteLine(const Text& text) { ConsoleWriteText(WithCrLf(text)); }

Text NodeNumberText() { return IntToText(door.nodeNumber); }

Text RefusalText(const char* message) {
    Text text;
    text.Append(kBullet);
    text.Append(message);
    return text;
}

[[noreturn]] void AbortFileNotFound(const Text& shownPath) {
    Text text = RefusalText(" File Not Found: ");
    text.Append(shownPath);
    AbortWithMessage(text);
}

Text HexByteText(uint8_t value) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    Text text;
    text.Append(static_cast<uint8_t>(kDigits[value >> 4]));
    text.Append(static_cast<uint8_t>(kDigits[value & 0x0F]));
    text.Append(uint8_t{'h'});
    return text;
}

Text ComName() {
    Text text("COM");
    text.Append(IntToText(door.comIndex + 1));
    return text;
}

[[noreturn]] void ExitPortFailed() {
    Text line = RefusalText(" Failed to open port: ");
    line.Append(IntToText(door.openResult));
    ConsoleWriteLine(line);
    // A FOSSIL named that is not there, or too old, is said in words.
    if (door.openResult == port_status::kNoFossil) {
        line = RefusalText(" No FOSSIL driver answers for ");
        line.Append(ComName());
        line.Append(" (INT 14h function 04h).");
        ConsoleWriteLine(line);
        ConsoleWriteLine(RefusalText(" Load the FOSSIL driver before the door, or run the door on a UART."));
    } else if (door.openResult == port_status::kFossilTooOld) {
        line = RefusalText(" The FOSSIL driver for ");
        line.Append(ComName());
        line.Append(" offers functions up to ");
        line.Append(HexByteText(fossil_port::lastHighestFunction));
        line.Append("; the door needs up to ");
        line.Append(HexByteText(fossil::kHighestFunctionNeeded));
        line.Append(".");
        ConsoleWriteLine(line);
    }
    pc::ExitProgram(0);
}

// The port kind: the command line's switch, else the node configuration's
// base address "FOSSIL", else the UART, or a FOSSIL when no UART answers at
// the configured address and a FOSSIL is installed and answers for the port.
enum class KindChoice : uint8_t { kUart, kFossil, kUartElseFossil };

KindChoice ChosenKind() {
    switch (PortSwitchGiven()) {
        case PortSwitch::kUart: return KindChoice::kUart;
        case PortSwitch::kFossil: return KindChoice::kFossil;
        case PortSwitch::kNone: break;
    }
    return door.nodeConfig.namesFossil() ? KindChoice::kFossil : KindChoice::kUartElseFossil;
}

void UseFossil() {
    FossilDriverInit();
    door.portKind = PortKind::kFossil;
}

// The drop file ends up as exactly the 1453-byte record. It is written over
// the old record in place and then cut behind it, rather than emptied first:
// the file already holds at least a whole record (start-up read one), so
// the write needs no new room and a full disk cannot leave the BBS with an
// empty or half-written drop file. Only a file that has gone since start-up
// is created anew.
void WriteDropFile() {
    Text path = DropFilePath();
    AsciizPath name(path);
    pc::FileHandle handle = 0;
    uint16_t error = pc::DosOpen(name.chars, pc::open_mode::kReadWrite, handle);
    if (error == kErrorFileNotFound) error = pc::DosCreate(name.chars, handle);
    if (error != 0) FatalIoError(error, path);
    uint16_t done = 0;
    error = pc::DosWrite(handle, door.doorInfo.bytes, DoorInfo::kSize, done);
    if (error != 0) FatalIoError(error, path);
    if (done != DoorInfo::kSize) FatalIoError(kErrorDiskWrite, path);
    error = pc::DosWrite(handle, door.doorInfo.bytes, 0, done);  // a zero count cuts the file here
    if (error != 0) FatalIoError(error, path);
    error = pc::DosClose(handle);
    if (error != 0) FatalIoError(error, path);
}

void PrepareConsole() {
    // Taken while the window is still the whole screen.
    door.cursorX = pc::ConsoleWhereX();
    door.cursorY = pc::ConsoleWhereY();
    uint8_t left = 0, top = 0, right = 0, bottom = 0;
    pc::ConsoleGetWindow(left, top, right, bottom);
    door.screenRows = bottom;
    uint8_t windowTop = door.doorInfo.statusBarOn() ? kStatusBarRows + 1 : 1;
    pc::ConsoleSetWindow(1, windowTop, kScreenColumns, door.screenRows);
}

void RestoreCursor() {
    // A row outside the window is ignored by the console; a row of 0 or
    // less (the cursor was above the window) is passed as 0, which no
    // window holds.
    if (door.doorInfo.statusBarOn()) {
        int16_t row = static_cast<int16_t>(door.cursorY - kStatusBarRows);
        pc::ConsoleGotoXY(door.cursorX, row > 0 ? static_cast<uint8_t>(row) : 0);
    } else {
        int16_t row = static_cast<int16_t>(door.cursorY - 1);
        pc::ConsoleGotoXY(door.cursorX, row > 0 ? static_cast<uint8_t>(row) : 0);
        pc::ConsoleWriteChar(13);
        pc::ConsoleWriteChar(10);
    }
}

void OpenPort() {
    door.port = nullptr;
    door.comIndex = static_cast<uint8_t>(door.nodeConfig.comPort() - 1);
    const KindChoice choice = ChosenKind();
    if (choice == KindChoice::kFossil) UseFossil();
    uint16_t base = static_cast<uint16_t>(TextToInt(door.nodeConfig.baseAddressText()));
    uint8_t vector = static_cast<uint8_t>(TextToInt(door.nodeConfig.vectorText()));
    PortSetResources(door.comIndex, base, door.nodeConfig.irqOverride(), vector);
    PortOpen(door.port, door.comIndex, kFirstOpenInSize, kFirstOpenOutSize);
    door.openResult = PortStatus;
    if (door.openResult == port_status::kNoUart && choice == KindChoice::kUartElseFossil &&
        fossil_port::InstallationSignaturePresent()) {
        // No UART where the settings put it: a host's FOSSIL, when one is
        // installed and answers; otherwise the UART's own failure is the one
        // shown. Nobody asked for a FOSSIL here, so none is called unless its
        // signature is there.
        UseFossil();
        PortOpen(door.port, door.comIndex, kFirstOpenInSize, kFirstOpenOutSize);
        if (PortStatus == 0) door.openResult = 0;
    }
    if (door.openResult != 0) ExitPortFailed();
    PortClearOptions(door.port, kKeepLineOptions);
    PortSetDtr(door.port, true);
    PortSetRts(door.port, true);
    ReopenPort();
}

}  // namespace

Text ConfigFilePath() {
    Text path = door.systemDir;
    path.Append("CONFIG.");
    path.Append(NodeNumberText());
    return path;
}

Text DropFilePath() {
    Text path = door.nodeConfig.dropFileDir();
    path.Append("\\TQDOOR.");
    path.Append(NodeNumberText());
    return path;
}

Text CaptureFilePath() {
    Text path = door.nodeConfig.captureDir();
    path.Append("\\TQCAP");
    path.Append(NodeNumberText());
    path.Append(".CAP");
    return path;
}

Text KitBannerLine() { return Text(kKitBanner); }

namespace {
const char* doorUsage = kKitUsage;
}  // namespace

void DoorKitInit(const char* usage) {
    doorUsage = usage;
    door.sessionStartTicks = pc::BiosTicks();
    // Whatever the way out, what was captured reaches the file.
    pc::AddExitStep(CaptureExitStep);
    DoorStart();
}

void DoorStart() {
    // 1. Arguments.
    if (DoorArgumentCount() == 0) AbortWithMessage(Text(doorUsage));

    // 2. Node number: the first 80 characters of the first argument.
    char argument[81];
    GetDoorArgument(1, argument, sizeof argument);
    int32_t node = TextToInt(Text(argument));
    if (node < 1 || node > 255) AbortWithMessage(RefusalText(" Invalid Node Number!"));
    door.nodeNumber = static_cast<uint8_t>(node);

    // 3. SYSTEM, always ending in a backslash.
    char system[81];
    if (!pc::GetEnvironment("SYSTEM", system, sizeof system)) system[0] = 0;
    door.systemDir = system;
    if (!door.systemDir.Empty() && door.systemDir.Last() != '\\') door.systemDir.Append(uint8_t{'\\'});
    if (door.systemDir.Empty()) {
        Text text = RefusalText(" You Must have enviroment SYSTEM set to point to your bbs path!");
        text.Append(uint8_t{13});
        text.Append(uint8_t{10});
        text.Append(kBullet);
        text.Append(" Example: SET SYSTEM=C:\\BBS\\");
        AbortWithMessage(text);
    }

    // 4. Node configuration.
    Text configPath = ConfigFilePath();
    if (!FileExists(configPath)) {
        Text shown = UpperText(door.systemDir);
        shown.Append("CONFIG.");
        shown.Append(NodeNumberText());
        AbortFileNotFound(shown);
    }
    for (uint16_t i = 0; i < NodeConfig::kSize; ++i) door.nodeConfig.bytes[i] = 0;
    // Only read: a sysop's read-only file works; other nodes may hold it open.
    ReadRecord(configPath, pc::open_mode::kReadOnlyDenyNone, door.nodeConfig.bytes, NodeConfig::kSize);

    // 5. Drop file.
    Text dropPath = DropFilePath();
    if (!FileExists(dropPath)) {
        Text shown = UpperText(door.nodeConfig.dropFileDir());
        shown.Append("\\TQDOOR.");
        shown.Append(NodeNumberText());
        AbortFileNotFound(shown);
    }
    ReadRecord(dropPath, pc::open_mode::kReadWrite, door.doorInfo.bytes, DoorInfo::kSize);

    // 6. Capture file.
    if (door.doorInfo.captureOn()) OpenCaptureFile();

    // 7. Port.
    if (!door.doorInfo.localMode()) OpenPort();

    // 8. Output mode: only exactly "ANS" is ANSI, as its length byte says.
    door.graphicsMode = door.doorInfo.graphicsIsAnsi() ? "ANS" : "ASC";

    // 9. Console window below the status bar.
    PrepareConsole();

    // 10. Clocks.
    door.lastRefreshTicks = pc::BiosTicks();
    door.lastKeyTicks = pc::BiosTicks();
    door.timeWarningGiven = 0;

    // 11. Status bar.
    if (door.doorInfo.statusBarOn()) {
        DrawStatusBar(status_bar_mode::kFill);
        DrawStatusBar(status_bar_mode::kEverything);
    }

    // 12. Cursor back on the screen row it was on.
    RestoreCursor();
}

void ReopenPort() {
    if (door.doorInfo.localMode()) return;
    if (door.port != nullptr) PortClose(door.port);
    door.comIndex = static_cast<uint8_t>(door.nodeConfig.comPort() - 1);
    PortOpen(door.port, door.comIndex, kSessionBufferSize, kSessionBufferSize);
    door.openResult = PortStatus;
    if (door.openResult != 0) ExitPortFailed();
    PortSetLine(door.port, door.doorInfo.baudRate(), 0, 8, 1);
    PortClearOptions(door.port, kKeepLineOptions);
    PortSetDtr(door.port, true);
    PortSetRts(door.port, true);
}

void AbortWithMessage(const Text& text) {
    // No window has been set at any use, so this clears the whole screen.
    pc::ConsoleClearWindow();
    ConsoleWriteLine(KitBannerLine());
    Text dashes;
    dashes.AppendRepeated('-', 75);
    ConsoleWriteLine(dashes);
    ConsoleWriteLine(text);
    pc::ExitProgram(0);
}

void DoorShutdown() {
    if (door.doorInfo.captureOn()) CloseCaptureFile();
    door.doorInfo.setTimeLeftSecs(TimeLeftSecs());
    WriteDropFile();
    PrepareToWait();  // a notice for the sysop is shown before the last wait
    if (!door.doorInfo.localMode()) {
        DrainAtShutdown();
        PortClose(door.port);
    }
}

void ShutdownAndExit() {
    DoorShutdown();
    pc::ExitProgram(0);
}

void ReadRecord(const Text& path, uint8_t mode, uint8_t* record, uint16_t size) {
    AsciizPath name(path);
    pc::FileHandle handle = 0;
    uint16_t error = pc::DosOpen(name.chars, mode, handle);
    if (error != 0) FatalIoError(error, path);
    uint16_t done = 0;
    error = pc::DosRead(handle, record, size, done);
    if (error != 0) FatalIoError(error, path);
    if (done != size) FatalIoError(kErrorReadPastEnd, path);
    error = pc::DosClose(handle);
    if (error != 0) FatalIoError(error, path);
}

void FatalIoError(uint16_t error, const Text& path) {
    // Starts on a line of its own, wherever the console cursor was.
    Text report;
    report.Append(uint8_t{13});
    report.Append(uint8_t{10});
    report.Append("Fatal I/O error ");
    report.Append(IntToText(error));
    if (!path.Empty()) {
        report.Append(" on ");
        report.Append(path);
    }
    ConsoleWriteLine(report);
    pc::ExitProgram(static_cast<uint8_t>(error));
}
