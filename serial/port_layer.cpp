// The port layer: PortStatus, the operation table and its defaults, the
// registry of open ports and its exit step, the operations the door kit
// calls, the BIOS tick timer and the allocation routines.
#include <cstdint>

#include "platform/platform.h"
#include "serial/com_port.h"
#include "serial/port.h"
#include "serial/port_status.h"
#include "serial/uart_registers.h"

uint16_t PortStatus = 0;
// All slots are null until PortLayerInit runs, so a Port... operation called before it would jump
// through a null pointer.
PortDispatchTable PortDispatch = {};
void (*PortOutputHook)(ComPort* port, uint8_t ch) = nullptr;
// Entry 0 is not used: the exit step scans from 1 to kRegistryEntries, hence the extra element.
ComPort* portRegistry[kRegistryEntries + 1] = {};
uint16_t lastOpenOrder = 0;
uint16_t loopsPerMs = 0;

namespace {

// ---------------------------------------------------------------------------
// The device layer's defaults: every slot but 18 reports "not supported",
// changes nothing and returns 0.
void NotSupported() { PortStatus = port_status::kNotSupported; }

// Output and reference arguments stay as the caller left them in these defaults, so a caller that
// reads them afterwards must have initialised them.
void DefaultOpenLine(ComPort*&, uint8_t, int32_t, uint8_t, uint8_t, uint8_t, uint16_t, uint16_t, uint16_t) {
    NotSupported();
}
void DefaultOpen(ComPort*&, uint8_t, uint16_t, uint16_t) { NotSupported(); }
void DefaultClose(ComPort*&) { NotSupported(); }
void DefaultSetLine(ComPort*, int32_t, uint8_t, uint8_t, uint8_t) { NotSupported(); }
void DefaultGetLine(ComPort*, int32_t&, uint8_t&, uint8_t&, uint8_t&, bool) { NotSupported(); }
void DefaultSetModemLines(ComPort*, bool, bool) { NotSupported(); }
void DefaultGetModemLines(ComPort*, bool&, bool&) { NotSupported(); }
void DefaultGetChar(ComPort*, uint8_t&) { NotSupported(); }
void DefaultPeekChar(ComPort*, uint8_t&, uint16_t) { NotSupported(); }
void DefaultPutChar(ComPort*, uint8_t) { NotSupported(); }
void DefaultKickSend(ComPort*) { NotSupported(); }
// A false here looks the same as "nothing ready"; only PortStatus tells the two apart.
bool DefaultCharReady(ComPort*) {
    NotSupported();
    return false;
}
bool DefaultOutReady(ComPort*) {
    NotSupported();
    return false;
}
void DefaultSendBreak(ComPort*) { NotSupported(); }
void DefaultActivate(ComPort*, bool) { NotSupported(); }
void DefaultDeactivate(ComPort*, bool) { NotSupported(); }
void DefaultSaveUart(ComPort*, UartState&) { NotSupported(); }
void DefaultRestoreUart(ComPort*, const UartState&) { NotSupported(); }
uint8_t DefaultReadLineStatus(ComPort*) {
    NotSupported();
    return 0;
}
uint8_t DefaultModemStatus(ComPort*) {
    NotSupported();
    return 0;
}
void DefaultSetHardwareFlow(ComPort*, bool, uint16_t, uint16_t, uint16_t) { NotSupported(); }
uint8_t DefaultHardwareFlowState(ComPort*) {
    NotSupported();
    return 0;
}
void DefaultSetSoftwareFlow(ComPort*, bool, uint16_t, uint16_t, uint8_t) { NotSupported(); }
uint8_t DefaultSoftwareFlowState(ComPort*) {
    NotSupported();
    return 0;
}
void DefaultSetFlowChars(ComPort*, uint8_t, uint8_t, bool) { NotSupported(); }
void DefaultBufferCounts(ComPort*, uint16_t&, uint16_t&, uint16_t&, uint16_t&) { NotSupported(); }
void DefaultFlush(ComPort*, bool, bool) { NotSupported(); }
void DefaultSetResources(uint8_t, uint16_t, uint8_t, uint8_t) { NotSupported(); }

// Slot 18: the one operation the device layer really provides.
void ReportError(ComPort* port, uint16_t code) {
    // Set before the null test, so an error without a port record is still recorded. In that case
    // the code keeps its offset, because plainCodes cannot be consulted.
    PortStatus = code;
    if (port == nullptr) return;
    // DefaultErrorProc counts as "no procedure", just like a null pointer.
    if (port->errorProc != nullptr && port->errorProc != DefaultErrorProc) {
        uint16_t passed = code;  // a change the procedure makes is not copied back
        port->errorProc(port->errorData, passed);
    }
    // Works on PortStatus, not on code, so a value the error procedure stored there itself
    // survives. With plain codes 12923 becomes 2923, while a base value such as 8 is unchanged.
    if (port->plainCodes) PortStatus = static_cast<uint16_t>(PortStatus % port_status::kReportedOffset);
}

// At program exit, normal or fatal: close every port still open with its
// own close procedure, which restores its vector and clears its entry.
// Newest first: ports that share a vector each saved the one found at
// their open, so only the reverse order puts the BIOS's back last and
// leaves no vector pointing into the ended program.
void CloseOpenPortsAtExit() {
    // Each round rescans the registry for the highest openOrder; orders 3, 7 and 5 are closed as
    // 7, 5, 3. The entry is cleared after the close in any case, so the loop ends even if a close
    // procedure is null or leaves its entry set.
    for (;;) {
        ComPort** newest = nullptr;
        for (ComPort** entry = &portRegistry[1]; entry <= &portRegistry[kRegistryEntries]; ++entry) {
            if (*entry != nullptr && (newest == nullptr || (*entry)->openOrder > (*newest)->openOrder)) newest = entry;
        }
        if (newest == nullptr) return;
        if ((*newest)->closeProc != nullptr) (*newest)->closeProc(*newest);
        *newest = nullptr;
    }
}

// The callers compare these values only for equality, so the wrap from 65535 to 0 counts as a tick
// like any other.
uint16_t TickLowWord() { return static_cast<uint16_t>(pc::BiosTicks() & 0xFFFF); }

constexpr uint16_t kMaxCalibrationPasses = 65535;
constexpr uint8_t kReadsPerPass = 24;
constexpr uint16_t kMsPerTick = 55;

}  // namespace

// Its address matters more than its body: ReportError compares against it to skip the call.
void DefaultErrorProc(void*, uint16_t&) {}
// With this check installed, a bounded wait ends early only when its condition is met, not by an
// abort.
bool DefaultAbortCheck() { return false; }

void PortLayerInit() {
    // The initialisers match the slots by position. Neighbours with the same signature, such as
    // charReady and outReady or activate and deactivate, could be swapped without a compile error,
    // so keep this list in the order of the struct.
    PortDispatch = PortDispatchTable{
        DefaultOpenLine,
        DefaultOpen,
        DefaultClose,
        DefaultSetLine,
        DefaultGetLine,
        DefaultSetModemLines,
        DefaultGetModemLines,
        DefaultGetChar,
        DefaultPeekChar,
        DefaultPutChar,
        DefaultKickSend,
        DefaultCharReady,
        DefaultOutReady,
        DefaultSendBreak,
        DefaultActivate,
        DefaultDeactivate,
        DefaultSaveUart,
        DefaultRestoreUart,
        ReportError,
        DefaultReadLineStatus,
        DefaultModemStatus,
        DefaultSetHardwareFlow,
        DefaultHardwareFlowState,
        DefaultSetSoftwareFlow,
        DefaultSoftwareFlowState,
        DefaultSetFlowChars,
        DefaultBufferCounts,
        DefaultFlush,
        DefaultSetResources,
    };
    // From here on a call through the hook reports 8905 instead of following a null pointer.
    PortOutputHook = DefaultPutChar;
    // Entries are forgotten, not closed, so this belongs before the first open.
    for (auto& entry : portRegistry) entry = nullptr;
    lastOpenOrder = 0;
    PortStatus = 0;
    // Every call of PortLayerInit registers the step again; it is meant to run once at start-up.
    pc::AddExitStep(CloseOpenPortsAtExit);
}

// ---------------------------------------------------------------------------
// The table's operations as the kit calls them.
void PortOpenLine(ComPort*& port, uint8_t comIndex, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits,
                  uint16_t inSize, uint16_t outSize, uint16_t options) {
    // The slot is read at each call, so a driver installed later takes effect at once. These
    // forwarders neither check the port nor reset PortStatus.
    PortDispatch.openLine(port, comIndex, baud, parity, dataBits, stopBits, inSize, outSize, options);
}
void PortOpen(ComPort*& port, uint8_t comIndex, uint16_t inSize, uint16_t outSize) {
    PortDispatch.open(port, comIndex, inSize, outSize);
}
void PortClose(ComPort*& port) { PortDispatch.close(port); }
void PortSetLine(ComPort* port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
    PortDispatch.setLine(port, baud, parity, dataBits, stopBits);
}
void PortGetLine(ComPort* port, int32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits,
                 bool fromHardware) {
    PortDispatch.getLine(port, baud, parity, dataBits, stopBits, fromHardware);
}
void PortSetModemLines(ComPort* port, bool dtr, bool rts) { PortDispatch.setModemLines(port, dtr, rts); }
void PortGetModemLines(ComPort* port, bool& dtr, bool& rts) { PortDispatch.getModemLines(port, dtr, rts); }
void PortGetChar(ComPort* port, uint8_t& ch) { PortDispatch.getChar(port, ch); }
void PortPeekChar(ComPort* port, uint8_t& ch, uint16_t index) { PortDispatch.peekChar(port, ch, index); }
// Uses slot 9, not PortOutputHook; changing the hook does not affect this path.
void PortPutChar(ComPort* port, uint8_t ch) { PortDispatch.putChar(port, ch); }
void PortKickSend(ComPort* port) { PortDispatch.kickSend(port); }
bool PortCharReady(ComPort* port) { return PortDispatch.charReady(port); }
bool PortOutReady(ComPort* port) { return PortDispatch.outReady(port); }
void PortSendBreak(ComPort* port) { PortDispatch.sendBreak(port); }
void PortActivate(ComPort* port, bool hookVector) { PortDispatch.activate(port, hookVector); }
void PortDeactivate(ComPort* port, bool restoreVector) { PortDispatch.deactivate(port, restoreVector); }
void PortSaveUart(ComPort* port, UartState& state) { PortDispatch.saveUart(port, state); }
void PortRestoreUart(ComPort* port, const UartState& state) { PortDispatch.restoreUart(port, state); }
void PortReportError(ComPort* port, uint16_t code) { PortDispatch.reportError(port, code); }
uint8_t PortReadLineStatus(ComPort* port) { return PortDispatch.readLineStatus(port); }
uint8_t PortModemStatus(ComPort* port) { return PortDispatch.modemStatus(port); }
void PortSetHardwareFlow(ComPort* port, bool enable, uint16_t highWater, uint16_t lowWater, uint16_t flags) {
    PortDispatch.setHardwareFlow(port, enable, highWater, lowWater, flags);
}
uint8_t PortHardwareFlowState(ComPort* port) { return PortDispatch.hardwareFlowState(port); }
void PortSetSoftwareFlow(ComPort* port, bool enable, uint16_t highWater, uint16_t lowWater, uint8_t flags) {
    PortDispatch.setSoftwareFlow(port, enable, highWater, lowWater, flags);
}
uint8_t PortSoftwareFlowState(ComPort* port) { return PortDispatch.softwareFlowState(port); }
void PortSetFlowChars(ComPort* port, uint8_t xon, uint8_t xoff, bool resume) {
    PortDispatch.setFlowChars(port, xon, xoff, resume);
}
void PortBufferCounts(ComPort* port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed, uint16_t& outUsed) {
    PortDispatch.bufferCounts(port, inFree, outFree, inUsed, outUsed);
}
void PortFlush(ComPort* port, bool flushInput, bool flushOutput) { PortDispatch.flush(port, flushInput, flushOutput); }
void PortSetResources(uint8_t comIndex, uint16_t base, uint8_t irq, uint8_t vector) {
    PortDispatch.setResources(comIndex, base, irq, vector);
}

// ---------------------------------------------------------------------------
// Port-layer operations.
void PortClearOptions(ComPort* port, uint16_t mask) {
    // kSecondController is taken out of the mask first, so even a mask of 0xFFFF leaves that
    // option as it was.
    port->options = static_cast<uint16_t>(port->options & ~(mask & ~port_option::kSecondController));
}

void PortSetDtr(ComPort* port, bool on) {
    // The slot sets both lines together, so the current RTS state is taken from the shadow and
    // passed along; otherwise changing DTR would disturb RTS. The port must not be null.
    PortDispatch.setModemLines(port, on, (port->mcrShadow & uart_reg::kMcrRts) != 0);
}

void PortSetRts(ComPort* port, bool on) {
    PortDispatch.setModemLines(port, (port->mcrShadow & uart_reg::kMcrDtr) != 0, on);
}

uint16_t PortOutFree(ComPort* port) {
    // The zeros matter: the default slot writes nothing, and the result is then 0 free bytes with
    // PortStatus 8905.
    uint16_t inFree = 0, outFree = 0, inUsed = 0, outUsed = 0;
    PortDispatch.bufferCounts(port, inFree, outFree, inUsed, outUsed);
    return outFree;
}

bool PortWaitStep(ComPort* port, TickTimer timer) {
    // Time is tested first, so once the limit has passed the result is a timeout and the abort
    // check is not called.
    if (TimerExpired(timer)) {
        PortStatus = port_status::kTimedOut;
        return true;
    }
    if (port->abortCheck != nullptr && port->abortCheck()) {
        PortStatus = port_status::kAborted;
        return true;
    }
    return false;
}

namespace {
// The bytes still queued: the UART's interrupt handler keeps the count in
// the record; a driver that keeps its own buffers (a FOSSIL) is asked.
uint16_t QueuedNow(ComPort* port) {
    if (port->countsAtDriver) {
        uint16_t inFree = 0, outFree = 0, inUsed = 0, outUsed = 0;
        PortDispatch.bufferCounts(port, inFree, outFree, inUsed, outUsed);
    }
    return ReadShared(port->outCount);
}
}  // namespace

void PortDrainOut(ComPort* port, uint16_t ticks) {
    PortStatus = 0;
    TickTimer timer;
    TimerStart(timer, static_cast<int32_t>(ticks));
    // An error already in PortStatus ends the wait before the queue is looked at again. An empty
    // queue returns at once with status 0.
    while (PortStatus == 0 && QueuedNow(port) != 0) {
        if (PortWaitStep(port, timer)) break;
        pc::IdleWait();
    }
    // PortWaitStep leaves base codes such as 2923; they are reported here as 12923, which also
    // runs the port's error procedure. Other errors stay in PortStatus without being reported
    // again.
    const uint16_t code = static_cast<uint16_t>(PortStatus % port_status::kReportedOffset);
    if (code == port_status::kTimedOut || code == port_status::kAborted) {
        PortReportError(port, port_status::Reported(code));
    }
}

uint8_t PortTakeModemStatus(ComPort* port, uint8_t keepMask) {
    pc::InterruptState saved = pc::SaveAndDisableInterrupts();
    port->msrShadow = PortDispatch.modemStatus(port);
    pc::RestoreInterrupts(saved);
    // Taken before the mask is applied, so the caller still sees the bits about to be dropped.
    // With keepMask 0xF0 a shadow of 0x8B is returned whole and 0x80 remains.
    const uint8_t status = ReadShared(port->msrShadow);
    // The load, mask and store must not be split by an interrupt, or an update made by a handler
    // in between would be overwritten.
    saved = pc::SaveAndDisableInterrupts();
    port->msrShadow = static_cast<uint8_t>(port->msrShadow & keepMask);
    pc::RestoreInterrupts(saved);
    return status;
}

// The mask 0xFF keeps every bit, so polling the carrier does not use up status that another caller
// wants.
bool PortCarrier(ComPort* port) { return (PortTakeModemStatus(port, 0xFF) & uart_reg::kMsrDcd) != 0; }

// ---------------------------------------------------------------------------
// The tick timer.
void TimerStart(TickTimer& timer, int32_t ticks) {
    if (ticks > kTicksPerDay) ticks = kTicksPerDay;
    timer.startTicks = static_cast<int32_t>(pc::BiosTicks());
    // Deliberately not wrapped at midnight: the expiry may exceed kTicksPerDay, and TimerExpired
    // allows for that.
    timer.expiryTicks = timer.startTicks + ticks;
}

bool TimerExpired(const TickTimer& timer) {
    const int32_t now = static_cast<int32_t>(pc::BiosTicks());
    // Strictly greater, so the full number of ticks passes: start 1000 with 18 ticks expires at
    // 1019.
    if (now > timer.expiryTicks) return true;
    // Start 1573000 with 100 ticks gives expiry 1573100. After midnight a count of 60 stands for
    // 1573100, not yet expired; 61 gives 1573101, which is.
    if (now < timer.startTicks) return now + kTicksPerDay > timer.expiryTicks;  // midnight has passed
    return false;
}

void TimerCalibrate() {
    loopsPerMs = kMaxCalibrationPasses;
    // Wait for the start of a tick. Bounded, so a stopped clock cannot hang
    // the start-up.
    const uint16_t first = TickLowWord();
    uint16_t start = first;
    // Starting on a tick edge makes the measured interval a whole tick instead of a random
    // remainder.
    for (uint32_t reads = 0; start == first && reads < uint32_t{kMaxCalibrationPasses} * (kReadsPerPass + 1); ++reads) {
        start = TickLowWord();
    }
    uint16_t passes = 0;
    for (;;) {
        for (uint8_t read = 0; read < kReadsPerPass; ++read) {
            // Leaves only the inner loop; the read after it sees the change and ends the count, so
            // the unfinished pass is not counted.
            if (TickLowWord() != start) break;
        }
        const bool changed = TickLowWord() != start;
        if (changed) break;
        ++passes;
        // Stops before passes can wrap to 0, and bounds the loop if the clock stands still; the
        // result is then 65535 / 55 = 1191.
        if (passes == kMaxCalibrationPasses) break;
    }
    // Integer division: 5500 passes give 100, and fewer than 55 give 0. The unit is one pass of 25
    // tick reads.
    loopsPerMs = static_cast<uint16_t>(passes / kMsPerTick);
}

void TimerInit() { TimerCalibrate(); }

// ---------------------------------------------------------------------------
// Allocation routines.
bool AllocBlock(void*& block, uint16_t size) {
    // The old pointer is overwritten without being freed, so block must not own memory on entry.
    // On failure it is left null.
    block = pc::AllocMemory(size);
    return block != nullptr;
}

void FreeBlock(void*& block, uint16_t size) {
    if (block == nullptr) return;
    pc::FreeMemory(block, size);
    // Clearing the caller's pointer makes a second FreeBlock on it do nothing.
    block = nullptr;
}

// Both bounds are included; if lo is above hi, no value is in range.
bool InRange(uint16_t value, uint16_t lo, uint16_t hi) { return lo <= value && value <= hi; }
