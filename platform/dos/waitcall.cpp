// WAITCALL.EXE: waits for the caller, for a door run where nothing else
// answers the call (DOSBox by hand: see the README and TQSTATS.TXT).
//
//   WAITCALL <port>
//
// Raises DTR and RTS on COM<port> (1 to 4), sets the line to 38400 baud,
// 8 data bits, no parity, 1 stop bit, asks the caller to press a key, and
// waits until one comes: exit code 0, and the door can run with its caller
// there. ESC at the console gives up (exit code 1); a wrong command line
// shows the usage (exit code 2). The key is taken, so the door never sees
// it.
//
// The caller's key, not the carrier, tells that the caller is there:
// DOSBox's nullmodem port (usedtr:1) dials out when DTR comes on and shows
// DCD on before it has a connection as well as after (DOSBox 0.74), and a
// listener such as socat takes DOSBox's call before its caller's.
#include <cstdint>

#include "door/stats_door.h"
#include "platform/platform.h"

namespace {

constexpr uint16_t kBiosDataSegment = 0x40;  // the COM base addresses, a word each from offset 0
constexpr uint16_t kStandardBase[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
constexpr uint16_t kData = 0;
constexpr uint16_t kInterruptEnable = 1;  // the divisor's high byte while DLAB is set
constexpr uint16_t kLineControl = 3;
constexpr uint16_t kModemControl = 4;
constexpr uint16_t kLineStatus = 5;
constexpr uint8_t kLcrDivisorLatch = 0x80;
constexpr uint8_t kLcr8N1 = 0x03;
constexpr uint8_t kDivisor38400 = 3;
constexpr uint8_t kMcrDtr = 0x01;
constexpr uint8_t kMcrRts = 0x02;
constexpr uint8_t kMcrOutputs = 0x0C;  // OUT1 and OUT2 stay as they are
constexpr uint8_t kLsrDataReady = 0x01;
constexpr uint8_t kLsrHoldingEmpty = 0x20;
constexpr uint8_t kEscape = 27;
// DOSBox looks at DTR every 50 ms and dials then: the prompt goes out once
// it has (earlier bytes would find no connection).
constexpr uint32_t kDialTicks = 4;
constexpr uint32_t kSendWaitTicks = 2;  // a transmitter that never empties is given up

constexpr char kPrompt[] = "\r\nPress a key to start the door.\r\n";

void WriteText(const char* text) {
    for (; *text != 0; ++text) pc::ConsoleWriteChar(static_cast<uint8_t>(*text));
}

[[noreturn]] void Usage() {
    WriteText("Usage  : WAITCALL <Port 1-4>\r\n");
    pc::ExitProgram(2);
}

uint16_t PortBase(uint8_t port) {
    const uint16_t offset = static_cast<uint16_t>((port - 1) * 2);
    const uint16_t base = static_cast<uint16_t>(pc::PeekByte(kBiosDataSegment, offset) |
                                                pc::PeekByte(kBiosDataSegment, static_cast<uint16_t>(offset + 1)) << 8);
    return base != 0 ? base : kStandardBase[port - 1];
}

uint8_t In(uint16_t base, uint16_t offset) { return pc::InPort(static_cast<uint16_t>(base + offset)); }
void Out(uint16_t base, uint16_t offset, uint8_t value) { pc::OutPort(static_cast<uint16_t>(base + offset), value); }

void WaitTicks(uint32_t ticks) {
    const uint32_t start = pc::BiosTicks();
    while (pc::BiosTicks() - start < ticks) pc::IdleWait();
}

void SendText(uint16_t base, const char* text) {
    for (; *text != 0; ++text) {
        const uint32_t start = pc::BiosTicks();
        while ((In(base, kLineStatus) & kLsrHoldingEmpty) == 0 && pc::BiosTicks() - start < kSendWaitTicks) {
        }
        Out(base, kData, static_cast<uint8_t>(*text));
    }
}

bool CallerKey(uint16_t base) {
    bool any = false;
    while (In(base, kLineStatus) & kLsrDataReady) {
        (void)In(base, kData);
        any = true;
    }
    return any;
}

bool EscapePressed() {
    while (pc::ConsoleKeyPressed())
        if (pc::ConsoleReadKey() == kEscape) return true;
    return false;
}

}  // namespace

[[noreturn]] void ProgramMain() {
    if (pc::ArgumentCount() != 1) Usage();
    char argument[8];
    pc::GetArgument(1, argument, sizeof argument);
    if (argument[0] < '1' || argument[0] > '4' || argument[1] != 0) Usage();
    const uint8_t port = static_cast<uint8_t>(argument[0] - '0');
    const uint16_t base = PortBase(port);

    Out(base, kInterruptEnable, 0);  // polled
    Out(base, kLineControl, kLcrDivisorLatch);
    Out(base, kData, kDivisor38400);
    Out(base, kInterruptEnable, 0);
    Out(base, kLineControl, kLcr8N1);
    Out(base, kModemControl, static_cast<uint8_t>((In(base, kModemControl) & kMcrOutputs) | kMcrDtr | kMcrRts));
    WriteText("WAITCALL: waiting for a caller on COM");
    pc::ConsoleWriteChar(static_cast<uint8_t>('0' + port));
    WriteText(" (ESC gives up)\r\n");
    WaitTicks(kDialTicks);
    (void)CallerKey(base);  // nothing from before the prompt counts
    SendText(base, kPrompt);

    for (;;) {
        if (CallerKey(base)) {
            WriteText("WAITCALL: the caller is there\r\n");
            pc::ExitProgram(0);
        }
        if (EscapePressed()) pc::ExitProgram(1);
        pc::IdleWait();
    }
}
