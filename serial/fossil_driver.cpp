// The FOSSIL port kind: every port operation as calls of a FOSSIL driver's
// functions through INT 14h, and the installation of these operations into
// PortDispatch.
//
// The driver owns the UART, its interrupt and its buffers; the door's side
// keeps only the port record, the line settings as asked, and the bytes a
// peek or a block read took from the driver ahead of the program.
#include "serial/fossil_driver.h"

#include <cstdint>

#include "platform/platform.h"
#include "serial/com_port.h"
#include "serial/fossil_interface.h"
#include "serial/port.h"
#include "serial/port_status.h"
#include "serial/uart_registers.h"

namespace fossil_port {

uint8_t lastHighestFunction = 0;

namespace {

using namespace uart_reg;

constexpr uint8_t kComCount = 8;  // the same COM indexes as the UART driver: 0..7
constexpr uint8_t kMostOpenPorts = 4;
constexpr uint16_t kMinBufferSize = 10;
constexpr uint16_t kMaxBufferSize = 65521;
constexpr int32_t kMinBaud = 110;
constexpr int32_t kMaxBaud = 115200;
// The driver information up to the output buffer's free count is what the
// port needs of function 1Bh.
constexpr uint16_t kInfoBytesNeeded = fossil::info::kOutputFree + 2;
constexpr uint16_t kPeekNone = 0xFFFF;

// Per open port (by registry entry): the output counts in the record are
// good enough to answer from, without asking the driver. They are right after
// each answer of function 1Bh; an accepted byte then takes one from the free
// count, which the driver only ever raises, so the free count stays a lower
// bound. It is answered from once, after each accepted byte while it still
// shows room: the room test before every byte then costs no call, and a drain
// that looks again and again asks the driver from its second look on.
bool countsUsable[kMostOpenPorts + 1];
// The driver's input counts as function 1Bh last gave them.
uint16_t inputFree[kMostOpenPorts + 1];
uint16_t inputUsed[kMostOpenPorts + 1];

// One call of the driver for the port: AH the function, AL `al`, DX the port.
pc::BiosRegisters Call(uint8_t function, const ComPort* port, uint8_t al = 0) {
    pc::BiosRegisters r;
    r.ax = static_cast<uint16_t>((function << 8) | al);
    r.dx = static_cast<uint16_t>(static_cast<uint8_t>(port->comIndex));
    pc::CallBios(fossil::kInterrupt, r);
    return r;
}

uint16_t Word(const uint8_t* bytes, uint16_t offset) {
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

struct DriverInfo {
    bool complete = false;  // the driver gave at least the buffer counts
    uint16_t inSize = 0, inFree = 0, outSize = 0, outFree = 0;
};

DriverInfo AskDriverInfo(const ComPort* port) {
    uint8_t record[fossil::info::kSize] = {};
    pc::BiosRegisters r;
    r.ax = static_cast<uint16_t>(fossil::function::kDriverInfo << 8);
    r.cx = fossil::info::kSize;
    r.dx = static_cast<uint16_t>(static_cast<uint8_t>(port->comIndex));
    r.buffer = record;
    pc::CallBios(fossil::kInterrupt, r);
    DriverInfo info;
    info.complete = r.ax >= kInfoBytesNeeded && r.ax <= fossil::info::kSize;
    if (!info.complete) return info;
    info.inSize = Word(record, fossil::info::kInputSize);
    info.inFree = Word(record, fossil::info::kInputFree);
    info.outSize = Word(record, fossil::info::kOutputSize);
    info.outFree = Word(record, fossil::info::kOutputFree);
    // A driver's counts are its own; they are never let contradict each other.
    if (info.inFree > info.inSize) info.inFree = info.inSize;
    if (info.outFree > info.outSize) info.outFree = info.outSize;
    return info;
}

// The output buffer's size and fill as the driver tells them now.
void RefreshOutput(ComPort* port, const DriverInfo& info) {
    port->outSize = info.outSize;
    port->outCount = static_cast<uint16_t>(info.outSize - info.outFree);
}

// Function 03h: the modem lines and the lost-input flag are kept.
uint16_t AskStatus(ComPort* port) {
    const uint16_t status = Call(fossil::function::kStatus, port).ax;
    port->msrShadow = static_cast<uint8_t>(status & fossil::status::kModemLineBits);
    if (status & fossil::status::kInputOverrun) port->lostCount = 1;
    return status;
}

// Function 0Fh with the flow control the port asks for.
void ApplyFlowControl(ComPort* port) {
    uint8_t al = fossil::flow::kHighNibble;
    if (port->hwFlowLines != 0 || port->lineGateMask != 0) al |= fossil::flow::kCtsRts;
    if (port->swFlowMode & software_flow::kObeyCaller) al |= fossil::flow::kObeyXonXoff;
    if (port->swFlowMode & software_flow::kPaceCaller) al |= fossil::flow::kPaceXonXoff;
    (void)Call(fossil::function::kFlowControl, port, al);
}

// ---------------------------------------------------------------------------
// The bytes taken ahead: inTail..inHead within inStart..inEnd, kept in one
// piece so a block read can append to them.
uint16_t TakenRoom(const ComPort* port) { return static_cast<uint16_t>(port->inEnd - port->inHead); }

void CompactTaken(ComPort* port) {
    if (port->inTail == port->inStart) return;
    uint8_t* to = port->inStart;
    for (uint8_t* from = port->inTail; from != port->inHead; ++from, ++to) *to = *from;
    port->inTail = port->inStart;
    port->inHead = to;
}

// Takes up to `wanted` more bytes from the driver without waiting; returns
// how many came.
uint16_t TakeFromDriver(ComPort* port, uint16_t wanted) {
    if (port->inCount == 0) port->inHead = port->inTail = port->inStart;
    if (TakenRoom(port) < wanted) CompactTaken(port);
    if (wanted > TakenRoom(port)) wanted = TakenRoom(port);
    if (wanted == 0) return 0;
    pc::BiosRegisters r;
    r.ax = static_cast<uint16_t>(fossil::function::kReadBlock << 8);
    r.cx = wanted;
    r.dx = static_cast<uint16_t>(static_cast<uint8_t>(port->comIndex));
    r.buffer = port->inHead;
    pc::CallBios(fossil::kInterrupt, r);
    const uint16_t came = r.ax <= wanted ? r.ax : 0;  // a count past what was asked is no count
    port->inHead += came;
    port->inCount = static_cast<uint16_t>(port->inCount + came);
    return came;
}

void ReleasePort(ComPort*& port) {
    if (port == nullptr) return;
    FreeBlockOf(port->inStart, port->inSize);
    FreeBlockOf(port, sizeof(ComPort));
}

void ClearRecord(ComPort* port) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(port);
    for (uint16_t i = 0; i < sizeof(ComPort); ++i) bytes[i] = 0;
}

}  // namespace

bool InstallationSignaturePresent() {
    const pc::VectorAddress handler = pc::GetInterruptVector(fossil::kInterrupt);
    const uint16_t segment = static_cast<uint16_t>(handler >> 16);
    const uint16_t at = static_cast<uint16_t>(static_cast<uint16_t>(handler) + fossil::kSignatureOffset);
    return pc::PeekByte(segment, at) == (fossil::kSignature & 0xFF) &&
           pc::PeekByte(segment, static_cast<uint16_t>(at + 1)) == (fossil::kSignature >> 8);
}

// ---------------------------------------------------------------------------
// Open and close.
void PortSetResources(uint8_t, uint16_t, uint8_t, uint8_t) { PortStatus = 0; }

void PortOpen(ComPort*& port, uint8_t comIndex, uint16_t inSize, uint16_t outSize) {
    PortStatus = 0;
    port = nullptr;
    lastHighestFunction = 0;
    if (!InRange(inSize, kMinBufferSize, kMaxBufferSize) || !InRange(outSize, kMinBufferSize, kMaxBufferSize)) {
        PortStatus = port_status::kBadBufferSize;
        return;
    }
    if (comIndex >= kComCount) {
        PortStatus = port_status::kBadComIndex;
        return;
    }
    uint8_t registryEntry = 0;
    for (uint8_t entry = 1; entry <= kMostOpenPorts && registryEntry == 0; ++entry) {
        if (portRegistry[entry] == nullptr) registryEntry = entry;
    }
    if (registryEntry == 0) {
        PortStatus = port_status::kNoFreePort;
        return;
    }
    if (!AllocBlockOf(port, sizeof(ComPort))) {
        PortStatus = port_status::kNoMemory;
        return;
    }
    ClearRecord(port);
    // The output goes straight to the driver's buffer; only input taken
    // ahead is kept here.
    if (!AllocBlockOf(port->inStart, inSize)) {
        PortStatus = port_status::kNoMemory;
        FreeBlockOf(port, sizeof(ComPort));
        return;
    }
    port->comIndex = static_cast<int8_t>(comIndex);
    port->inSize = inSize;
    port->inEnd = port->inStart + inSize;
    port->inHead = port->inTail = port->inStart;

    pc::BiosRegisters r;
    r.ax = static_cast<uint16_t>(fossil::function::kInitialise << 8);
    r.dx = comIndex;
    pc::CallBios(fossil::kInterrupt, r);
    if (r.ax != fossil::kSignature) {
        PortStatus = port_status::kNoFossil;
        ReleasePort(port);
        return;
    }
    lastHighestFunction = r.bl();
    DriverInfo info;
    if (lastHighestFunction >= fossil::kHighestFunctionNeeded) info = AskDriverInfo(port);
    if (!info.complete) {
        (void)Call(fossil::function::kDeinitialise, port);
        PortStatus = port_status::kFossilTooOld;
        ReleasePort(port);
        return;
    }
    // The door watches the carrier itself; the driver must never reboot.
    (void)Call(fossil::function::kWatchdog, port, 0);
    // As on a UART just opened: no flow control.
    port->swFlowMode = 0;
    port->hwFlowLines = 0;
    port->lineGateMask = 0;
    ApplyFlowControl(port);
    RefreshOutput(port, info);

    port->registrySlot = registryEntry;
    countsUsable[registryEntry] = false;
    inputFree[registryEntry] = info.inFree;
    inputUsed[registryEntry] = static_cast<uint16_t>(info.inSize - info.inFree);
    port->openOrder = ++lastOpenOrder;
    portRegistry[registryEntry] = port;
    port->xonChar = software_flow::kXon;
    port->xoffChar = software_flow::kXoff;
    port->options = port_option::kAfterOpen;
    port->txIdle = true;
    port->bufferedOutput = true;
    port->countsAtDriver = true;
    port->closeProc = PortClose;
    port->errorProc = DefaultErrorProc;
    port->errorData = nullptr;
    port->abortCheck = DefaultAbortCheck;
    port->parity = 0;
    port->dataBits = 8;
    port->stopBits = 1;
    // Initialising raised DTR; RTS is the driver's.
    port->mcrShadow = static_cast<uint8_t>(kMcrOut2 | kMcrDtr | kMcrRts);
    (void)AskStatus(port);
    port->lostCount = 0;
}

void PortOpenLine(ComPort*& port, uint8_t comIndex, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits,
                  uint16_t inSize, uint16_t outSize, uint16_t options) {
    fossil_port::PortOpen(port, comIndex, inSize, outSize);
    if (PortStatus != 0) return;
    fossil_port::PortSetLine(port, baud, parity, dataBits, stopBits);
    if (PortStatus != 0) {
        const uint16_t code = PortStatus;
        port->options = 0;  // the lines stay as the open left them
        fossil_port::PortClose(port);
        PortStatus = code;
        return;
    }
    port->options = options;
    fossil_port::PortSetModemLines(port, (options & port_option::kRaiseLinesOnOpen) != 0,
                                   (options & port_option::kRaiseLinesOnOpen) != 0);
}

void PortClose(ComPort*& port) {
    PortStatus = 0;
    if (port == nullptr) return;
    if (port->options & port_option::kDropLinesOnClose) (void)Call(fossil::function::kSetDtr, port, 0);
    (void)Call(fossil::function::kDeinitialise, port);  // leaves DTR as it is
    const uint8_t registryEntry = port->registrySlot;
    // The variable may be the registry entry itself (the exit step passes it).
    ReleasePort(port);
    if (registryEntry >= 1 && registryEntry <= kRegistryEntries) portRegistry[registryEntry] = nullptr;
    port = nullptr;
}

// ---------------------------------------------------------------------------
// Line and modem lines.
//
// Function 00h knows the rates 300 to 38400. Another rate (57600, 115200) is
// kept as the port's rate but the driver's is left as it is: a FOSSIL port
// is then run at the rate its own set-up locks it to, as sysops set FOSSIL
// drivers up for fast modems and telnet lines.
void PortSetLine(ComPort* port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
    PortStatus = 0;
    if (baud != 0 && (baud < kMinBaud || baud > kMaxBaud)) {
        PortReportError(port, port_status::kBadBaud);
        return;
    }
    // Mark and space parity have no form in function 00h.
    if (parity > 2 || dataBits < 5 || dataBits > 8 || stopBits < 1 || stopBits > 2) {
        PortReportError(port, port_status::kBadLineFormat);
        return;
    }
    if (baud != 0) port->baudRate = baud;
    port->parity = parity;
    port->dataBits = dataBits;
    port->stopBits = stopBits;
    const int8_t code = fossil::rate_code::CodeOf(port->baudRate);
    if (code < 0) return;
    const uint8_t al =
        static_cast<uint8_t>((code << fossil::rate_code::kShift) | fossil::rate_code::FormatOf(parity, dataBits, stopBits));
    const uint16_t status = Call(fossil::function::kSetRate, port, al).ax;
    port->msrShadow = static_cast<uint8_t>(status & fossil::status::kModemLineBits);
}

// The driver cannot be asked for its rate in every form, so the line is the
// one last set, from the hardware or not.
void PortGetLine(ComPort* port, int32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits, bool) {
    PortStatus = 0;
    baud = port->baudRate;
    parity = port->parity;
    dataBits = port->dataBits;
    stopBits = port->stopBits;
}

// DTR through function 06h. RTS is the driver's (it holds the caller with
// it under flow control); the level asked is only kept.
void PortSetModemLines(ComPort* port, bool dtr, bool rts) {
    PortStatus = 0;
    (void)Call(fossil::function::kSetDtr, port, dtr ? 1 : 0);
    port->mcrShadow = static_cast<uint8_t>(kMcrOut2 | (dtr ? kMcrDtr : 0) | (rts ? kMcrRts : 0));
}

void PortGetModemLines(ComPort* port, bool& dtr, bool& rts) {
    PortStatus = 0;
    dtr = (port->mcrShadow & kMcrDtr) != 0;
    rts = (port->mcrShadow & kMcrRts) != 0;
}

// Begin, one character time at the port's rate, end.
void PortSendBreak(ComPort* port) {
    PortStatus = 0;
    const int32_t baud = port->baudRate >= kMinBaud ? port->baudRate : kMinBaud;
    const uint32_t bits = 1u + port->dataBits + port->stopBits + (port->parity != 0 ? 1u : 0u);
    const uint16_t ms = static_cast<uint16_t>((bits * 1000u + static_cast<uint32_t>(baud) - 1) / static_cast<uint32_t>(baud));
    (void)Call(fossil::function::kBreak, port, 1);
    pc::DelayMs(ms);
    (void)Call(fossil::function::kBreak, port, 0);
}

// The status as line status bits: data ready, overrun (lost input), holding
// register empty (room), transmitter empty (nothing queued).
uint8_t PortReadLineStatus(ComPort* port) {
    const uint16_t status = AskStatus(port);
    uint8_t lsr = 0;
    if ((status & fossil::status::kInputWaiting) || port->inCount != 0) lsr |= kLsrDataReady;
    if (status & fossil::status::kInputOverrun) lsr |= kLsrOverrun;
    if (status & fossil::status::kOutputRoom) lsr |= kLsrHoldingEmpty;
    if (status & fossil::status::kOutputEmpty) lsr |= kLsrTransmitterEmpty;
    port->lsrShadow = lsr;
    return lsr;
}

uint8_t PortModemStatus(ComPort* port) {
    (void)AskStatus(port);
    return port->msrShadow;
}

// ---------------------------------------------------------------------------
// Characters.
void PortPutChar(ComPort* port, uint8_t ch) {
    PortStatus = 0;
    if (Call(fossil::function::kSendNoWait, port, ch).ax == 1) {
        if (port->outCount < port->outSize) ++port->outCount;
        countsUsable[port->registrySlot] = port->outCount < port->outSize;
        return;
    }
    port->outCount = port->outSize;
    countsUsable[port->registrySlot] = false;
    PortReportError(port, port_status::Reported(port_status::kBufferOverflow));
}

// The driver sends by itself.
void PortKickSend(ComPort*) {}

bool PortCharReady(ComPort* port) {
    if (port->inCount != 0) return true;
    return Call(fossil::function::kPeek, port).ax != kPeekNone;
}

bool PortOutReady(ComPort* port) { return (AskStatus(port) & fossil::status::kOutputRoom) != 0; }

void PortGetChar(ComPort* port, uint8_t& ch) {
    PortStatus = 0;
    if (port->inCount == 0 && TakeFromDriver(port, port->inSize) == 0) {
        ch = 255;
        PortReportError(port, port_status::Reported(port_status::kNoByte));
        PortStatus = port_status::kNoByte;
        return;
    }
    ch = *port->inTail++;
    --port->inCount;
    if (port->lostCount != 0) {
        port->lostCount = 0;
        PortReportError(port, port_status::Reported(port_status::kBufferOverflow));
    }
}

void PortPeekChar(ComPort* port, uint8_t& ch, uint16_t index) {
    PortStatus = 0;
    if (index != 0 && port->inCount < index) (void)TakeFromDriver(port, static_cast<uint16_t>(index - port->inCount));
    if (index == 0 || port->inCount < index) {
        ch = 255;
        if (index != 0) PortReportError(port, port_status::Reported(port_status::kNoByte));
        PortStatus = port_status::kNoByte;
        return;
    }
    ch = port->inTail[index - 1];
}

void PortBufferCounts(ComPort* port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed, uint16_t& outUsed) {
    bool& usable = countsUsable[port->registrySlot];
    if (usable) {
        usable = false;  // once
    } else {
        const DriverInfo info = AskDriverInfo(port);
        if (info.complete) {
            RefreshOutput(port, info);
            inputFree[port->registrySlot] = info.inFree;
            inputUsed[port->registrySlot] = static_cast<uint16_t>(info.inSize - info.inFree);
        }
    }
    inFree = inputFree[port->registrySlot];
    inUsed = static_cast<uint16_t>(inputUsed[port->registrySlot] + port->inCount);
    outFree = static_cast<uint16_t>(port->outSize - port->outCount);
    outUsed = port->outCount;
}

void PortFlush(ComPort* port, bool flushInput, bool flushOutput) {
    if (flushInput) {
        port->inCount = 0;
        port->inHead = port->inTail = port->inStart;
        (void)Call(fossil::function::kPurgeInput, port);
    }
    if (flushOutput) {
        (void)Call(fossil::function::kPurgeOutput, port);
        port->outCount = 0;
    }
    countsUsable[port->registrySlot] = false;
}

// ---------------------------------------------------------------------------
// Flow control. A FOSSIL offers RTS/CTS as one switch (CTS gates sending,
// RTS holds the caller) and XON/XOFF each way; the driver chooses when to
// hold, so the thresholds are checked as on a UART and kept, but not used.
void PortSetHardwareFlow(ComPort* port, bool enable, uint16_t highWater, uint16_t lowWater, uint16_t flags) {
    using namespace hardware_flow;
    PortStatus = 0;
    if (!enable) {
        port->hwFlowLines = 0;
        port->lineGateMask = 0;
        ApplyFlowControl(port);
        return;
    }
    if (flags == 0) {
        PortReportError(port, port_status::kNoFlowFlags);
        return;
    }
    if (!InRange(highWater, kMinBufferSize, port->inSize) || !InRange(lowWater, kMinBufferSize, highWater)) {
        PortReportError(port, port_status::kBadThresholds);
        return;
    }
    if (flags != (kUseRts | kGateCts)) {  // DTR, DSR and inverted lines: no FOSSIL form
        PortStatus = port_status::kNotSupported;
        return;
    }
    port->hwFlowLines = kMcrRts;
    port->lineGateMask = kMsrCts;
    port->lineLevelMask = kMsrCts;
    port->hwRunLevels = kMcrRts;
    port->hwHighWater = highWater;
    port->hwLowWater = lowWater;
    ApplyFlowControl(port);
}

uint8_t PortHardwareFlowState(ComPort* port) { return port->hwFlowLines == 0 && port->lineGateMask == 0 ? 0 : 1; }

void PortSetSoftwareFlow(ComPort* port, bool enable, uint16_t highWater, uint16_t lowWater, uint8_t flags) {
    PortStatus = 0;
    if (!enable) {
        port->swFlowMode = 0;
        ApplyFlowControl(port);
        return;
    }
    if ((flags & software_flow::kPaceCaller) &&
        (!InRange(highWater, kMinBufferSize, port->inSize) || !InRange(lowWater, kMinBufferSize, highWater))) {
        PortReportError(port, port_status::kBadThresholds);
        return;
    }
    port->swFlowMode = static_cast<uint8_t>(flags & (software_flow::kPaceCaller | software_flow::kObeyCaller));
    port->swHighWater = highWater;
    port->swLowWater = lowWater;
    ApplyFlowControl(port);
}

uint8_t PortSoftwareFlowState(ComPort* port) { return port->swFlowMode == 0 ? 0 : 1; }

// The driver uses the standard XON and XOFF; other characters are only kept.
void PortSetFlowChars(ComPort* port, uint8_t xon, uint8_t xoff, bool) {
    if (xon != xoff) {
        port->xonChar = xon;
        port->xoffChar = xoff;
    }
}

namespace {

// The UART's own operations have no form here: they answer as the device
// layer's defaults do, so that none of them reaches for a UART.
void NoUart() { PortStatus = port_status::kNotSupported; }
void NoActivate(ComPort*, bool) { NoUart(); }
void NoDeactivate(ComPort*, bool) { NoUart(); }
void NoSaveUart(ComPort*, UartState&) { NoUart(); }
void NoRestoreUart(ComPort*, const UartState&) { NoUart(); }

}  // namespace

}  // namespace fossil_port

// Installs the FOSSIL port kind's operations in every slot but 18, which
// keeps the device layer's PortReportError.
void FossilDriverInit() {
    PortDispatch.openLine = fossil_port::PortOpenLine;
    PortDispatch.open = fossil_port::PortOpen;
    PortDispatch.close = fossil_port::PortClose;
    PortDispatch.setLine = fossil_port::PortSetLine;
    PortDispatch.getLine = fossil_port::PortGetLine;
    PortDispatch.setModemLines = fossil_port::PortSetModemLines;
    PortDispatch.getModemLines = fossil_port::PortGetModemLines;
    PortDispatch.getChar = fossil_port::PortGetChar;
    PortDispatch.peekChar = fossil_port::PortPeekChar;
    PortDispatch.putChar = fossil_port::PortPutChar;
    PortDispatch.kickSend = fossil_port::PortKickSend;
    PortDispatch.charReady = fossil_port::PortCharReady;
    PortDispatch.outReady = fossil_port::PortOutReady;
    PortDispatch.sendBreak = fossil_port::PortSendBreak;
    PortDispatch.activate = fossil_port::NoActivate;
    PortDispatch.deactivate = fossil_port::NoDeactivate;
    PortDispatch.saveUart = fossil_port::NoSaveUart;
    PortDispatch.restoreUart = fossil_port::NoRestoreUart;
    PortDispatch.readLineStatus = fossil_port::PortReadLineStatus;
    PortDispatch.modemStatus = fossil_port::PortModemStatus;
    PortDispatch.setHardwareFlow = fossil_port::PortSetHardwareFlow;
    PortDispatch.hardwareFlowState = fossil_port::PortHardwareFlowState;
    PortDispatch.setSoftwareFlow = fossil_port::PortSetSoftwareFlow;
    PortDispatch.softwareFlowState = fossil_port::PortSoftwareFlowState;
    PortDispatch.setFlowChars = fossil_port::PortSetFlowChars;
    PortDispatch.bufferCounts = fossil_port::PortBufferCounts;
    PortDispatch.flush = fossil_port::PortFlush;
    PortDispatch.setResources = fossil_port::PortSetResources;
    PortOutputHook = fossil_port::PortPutChar;
}
