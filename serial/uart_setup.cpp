// The UART driver's set-up half: COM tables and the COM3/COM4 selection,
// UART detection, open and close, line settings, modem lines, break,
// activation at the interrupt controllers, saving and restoring the UART.
#include <cstdint>

#include "platform/platform.h"
#include "serial/com_port.h"
#include "serial/port.h"
#include "serial/port_status.h"
#include "serial/uart_driver.h"
#include "serial/uart_registers.h"

namespace uart {

using namespace uart_reg;

// All three tables hold zeros until ResetComTables fills them, which UartDriverInit does. PortOpen
// copies base and vector into the port record, so a later table change reaches those two only at
// the next open, while PortActivate reads the IRQ from its table each time.
uint16_t comBaseTable[kComCount];
uint8_t comIrqTable[kComCount];
uint8_t comVectorTable[kComCount];
uint8_t com34AddressMode = kCom34Detect;
// An entry is claimed by PortOpen and given back by PortClose or by PortOpenLine when its line
// settings are refused.
bool entryInUse[kInterruptEntries + 1];

namespace {

// In the sets below the vector is the IRQ plus 8, as the first interrupt controller is mapped on a
// PC: IRQ 4 goes with 0Ch, IRQ 3 with 0Bh.
struct ComResources {
    uint16_t base;
    uint8_t irq;
    uint8_t vector;
};

constexpr ComResources kPowerOnTables[kComCount] = {
    {0x3F8, 4, 0x0C},  {0x2F8, 3, 0x0B},  {0x3E8, 4, 0x0C},  {0x2E8, 3, 0x0B},
    {0x4220, 3, 0x0B}, {0x4228, 3, 0x0B}, {0x5220, 3, 0x0B}, {0x5228, 3, 0x0B},
};
// The two sets for COM3 and COM4 (indexes 2 and 3).
constexpr ComResources kPs2Com34[2] = {{0x3220, 3, 0x0B}, {0x3228, 3, 0x0B}};
// The same values as the COM3 and COM4 rows of the power-on table, so choosing this set undoes an
// earlier choice of the PS/2 set.
constexpr ComResources kStandardCom34[2] = {{0x3E8, 4, 0x0C}, {0x2E8, 3, 0x0B}};

constexpr uint8_t kFirstSelectableIndex = 2;  // COM3
constexpr uint8_t kLastSelectableIndex = 3;   // COM4

// BIOS model byte and the system-configuration service.
constexpr uint16_t kBiosSegment = 0xF000;
constexpr uint16_t kModelByteOffset = 0xFFFE;
constexpr uint8_t kModelAt = 0xFC;
constexpr uint8_t kSystemServices = 0x15;
// INT 15h with AH=C0h returns ES:BX pointing at a configuration table, or carry set when the BIOS
// does not support the call. The offsets below count from that pointer.
constexpr uint8_t kGetConfiguration = 0xC0;
constexpr uint16_t kTableModelOffset = 2;
constexpr uint16_t kTableSubmodelOffset = 3;
constexpr uint8_t kSubmodelInvalidBit = 0x80;
constexpr uint8_t kLastNonPs2AtSubmodel = 3;

constexpr uint8_t kUartUnusedMcrBits = kMcrUnusedBits;

uint8_t In(uint16_t base, uint16_t offset) { return pc::InPort(static_cast<uint16_t>(base + offset)); }
void Out(uint16_t base, uint16_t offset, uint8_t value) { pc::OutPort(static_cast<uint16_t>(base + offset), value); }

// Reads and discards the registers whose reading clears a pending cause.
void DiscardPendingCauses(uint16_t base) {
    (void)In(base, kLineStatus);
    (void)In(base, kModemStatus);
    (void)In(base, kData);
    (void)In(base, kInterruptId);
}

// Overwrites the shadows instead of adding to them, so line errors and modem deltas gathered by
// the handler are dropped. The data register is read too, which throws away a byte still waiting
// there.
void RefreshStatusShadows(ComPort* port) {
    port->lsrShadow = In(port->baseAddress, kLineStatus);
    port->msrShadow = In(port->baseAddress, kModemStatus);
    (void)In(port->baseAddress, kData);
    (void)In(port->baseAddress, kInterruptId);
}

// The index must be 2 or 3, since it is reduced by 2 to pick a row of a two-row set; PortOpen
// checks this. In modes 0 to 2 the chosen row replaces whatever PortSetResources stored. Example:
// index 3 in detect mode on a machine that is no PS/2 takes row 1 of the standard set, 2E8h with
// IRQ 3.
void SelectCom34(uint8_t comIndex) {
    const ComResources* set = nullptr;
    // The machine is examined only in detect mode; the fixed modes never call the BIOS.
    if (com34AddressMode == kCom34Ps2 || (com34AddressMode == kCom34Detect && IsPs2Machine())) {
        set = kPs2Com34;
    } else if (com34AddressMode == kCom34Standard || com34AddressMode == kCom34Detect) {
        set = kStandardCom34;
    } else {
        return;
    }
    const ComResources& chosen = set[comIndex - kFirstSelectableIndex];
    comBaseTable[comIndex] = chosen.base;
    comIrqTable[comIndex] = chosen.irq;
    comVectorTable[comIndex] = chosen.vector;
}

// The parity code indexes the table directly and must be 0..4, which PortSetLine checks
// beforehand. Code 2 gives 18h, enable plus even.
uint8_t ParityBits(uint8_t parity) {
    constexpr uint8_t kBits[] = {0x00, kLcrParityOdd, kLcrParityEven, kLcrParityMark, kLcrParitySpace};
    return kBits[parity];
}

// The inverse of ParityBits. The enable bit is tested first because the even and stick bits mean
// nothing without it. Example: 1Bh has the enable bit, masks to 18h and gives 2. With enable set,
// the one value left for the default case is 38h.
uint8_t ParityFromLineControl(uint8_t lcr) {
    if ((lcr & kLcrParityEnable) == 0) return 0;
    switch (lcr & kLcrParityMask) {
        case kLcrParityOdd:
            return 1;
        case kLcrParityEven:
            return 2;
        case kLcrParityMark:
            return 3;
        default:
            return 4;  // space
    }
}

// The IRQ's bit and mask register at the interrupt controllers.
struct IrqMask {
    uint16_t maskPort;
    uint8_t bit;
    bool secondController;
};
IrqMask MaskFor(uint8_t irq) {
    if (irq < pic::kIrqsPerController) return {pic::kMasterMask, static_cast<uint8_t>(1u << irq), false};
    return {pic::kSlaveMask, static_cast<uint8_t>(1u << (irq - pic::kIrqsPerController)), true};
}

// Releases what an open obtained; the port variable ends nil.
void ReleasePort(ComPort*& port, uint16_t inSize, uint16_t outSize) {
    if (port == nullptr) return;
    // The sizes come from the caller because a failing PortOpen gets here before inSize and
    // outSize are stored in the record.
    FreeBlockOf(port->inStart, inSize);
    FreeBlockOf(port->outStart, outSize);
    if (port->spareAllocated) FreeBlockOf(port->spareBuffer, inSize);
    // The record goes last, since the buffer pointers above are read from it.
    FreeBlockOf(port, sizeof(ComPort));
}

// A fresh block holds arbitrary bytes. Zeroing it makes spareAllocated false, so that ReleasePort
// can run on a half-built port without freeing a spare buffer that was never obtained.
void ClearRecord(ComPort* port) {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(port);
    for (uint16_t i = 0; i < sizeof(ComPort); ++i) bytes[i] = 0;
}

}  // namespace

// Discards what PortSetResources and the COM3/COM4 selection wrote. Ports already open keep their
// own base and vector.
void ResetComTables() {
    for (uint8_t i = 0; i < kComCount; ++i) {
        comBaseTable[i] = kPowerOnTables[i].base;
        comIrqTable[i] = kPowerOnTables[i].irq;
        comVectorTable[i] = kPowerOnTables[i].vector;
    }
    com34AddressMode = kCom34Detect;
}

// All the bits must show in the same read: with 60h, a read of 20h keeps waiting. A count of 0
// returns false without touching the UART.
bool WaitLineStatus(uint16_t base, uint8_t bits, uint32_t reads) {
    for (uint32_t i = 0; i < reads; ++i) {
        if ((In(base, kLineStatus) & bits) == bits) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Detection.
bool IsPs2Machine() {
    // A model byte above FCh settles the answer without a BIOS call.
    if (pc::PeekByte(kBiosSegment, kModelByteOffset) > kModelAt) return false;
    pc::BiosRegisters registers;
    registers.setAh(kGetConfiguration);
    // ES:BX is cleared first so that a BIOS which returns without carry and without a table is
    // recognised by the pointer still being zero.
    registers.es = 0;
    registers.bx = 0;
    pc::CallBios(kSystemServices, registers);
    if (registers.carry || (registers.es == 0 && registers.bx == 0)) return false;
    const uint8_t model = pc::PeekByte(registers.es, static_cast<uint16_t>(registers.bx + kTableModelOffset));
    const uint8_t submodel = pc::PeekByte(registers.es, static_cast<uint16_t>(registers.bx + kTableSubmodelOffset));
    if (submodel & kSubmodelInvalidBit) return false;
    // With model FCh, submodel 3 answers no and submodel 4 yes. A model below FCh answers yes
    // whatever its submodel, provided the submodel's top bit was clear.
    return model < kModelAt || (model == kModelAt && submodel > kLastNonPs2AtSubmodel);
}

// Tests bits that a real UART reads as 0, so an empty address returning FFh fails at the first
// register. The divisor latch must be switched out beforehand, or offset 1 would show the
// divisor's high byte instead of the interrupt enables.
bool UartPresent(uint16_t base) {
    return (In(base, kInterruptEnable) & kIerUnusedBits) == 0 && (In(base, kInterruptId) & kIirUnusedBits) == 0 &&
           (In(base, kModemControl) & kUartUnusedMcrBits) == 0;
}

// Writes 0 and expects 0 back, then restores the old enables. This catches an address whose value
// does not follow the write.
bool UartIerTest(uint16_t base) {
    const uint8_t remembered = In(base, kInterruptEnable);
    Out(base, kInterruptEnable, 0);
    const uint8_t readBack = In(base, kInterruptEnable);
    Out(base, kInterruptEnable, remembered);
    return readBack == 0;
}

// Tells the chips apart by two traits: whether the scratch register holds a value, then what the
// top two identification bits show after the FIFO is switched on. Callers that already know a UART
// is there pass false to skip the presence tests.
uint8_t UartType(uint16_t base, bool fullTest) {
    if (fullTest && (!UartPresent(base) || !UartIerTest(base))) return kNoUart;
    const uint8_t scratch = In(base, kScratch);
    Out(base, kScratch, kScratchTestValue);
    // No scratch register, so there is nothing to put back before returning.
    if (In(base, kScratch) != kScratchTestValue) return kUart8250B;
    Out(base, kScratch, scratch);
    const uint8_t before = In(base, kInterruptId);
    Out(base, kFifoControl, kFcrOnTrigger14);
    const uint8_t after = In(base, kInterruptId);
    // A FIFO that was off before the probe is switched off again. One that was on stays on, now
    // with its trigger at 14 bytes.
    if ((before & kIirFifoMask) != kIirFifoMask) {
        Out(base, kFifoControl, kFcrOn);
        Out(base, kFifoControl, kFcrOff);
    }
    switch (after & kIirFifoMask) {
        case kIirFifoEnabled:
            return kUart16550A;
        case kIirFifoUnusable:
            return kUart16550;
        default:
            return kUart16450;  // 00, and the undefined 01: no usable FIFO
    }
}

// The level is rounded down to one the chip offers: 10 becomes 8, anything from 14 up becomes 14,
// and 0 to 3 become 1. With the FIFO off the level is ignored.
void UartSetFifo(uint16_t base, bool on, uint8_t triggerLevel) {
    Out(base, kFifoControl, kFcrOn);
    if (!on) {
        Out(base, kFifoControl, kFcrOff);
    } else if (triggerLevel < 4) {
        Out(base, kFifoControl, kFcrOn);
    } else if (triggerLevel < 8) {
        Out(base, kFifoControl, kFcrOnTrigger4);
    } else if (triggerLevel < 14) {
        Out(base, kFifoControl, kFcrOnTrigger8);
    } else {
        Out(base, kFifoControl, kFcrOnTrigger14);
    }
}

void UartSaveRegs(uint16_t base, UartState& state) {
    state.ier = In(base, kInterruptEnable);
    state.mcr = In(base, kModemControl);
    state.lcr = In(base, kLineControl);
    // While the latch is switched in, offsets 0 and 1 are the divisor. An interrupt handler
    // running then would read divisor bytes as received data, so the switch, the accesses and the
    // switch back are one piece.
    const pc::InterruptState saved = pc::SaveAndDisableInterrupts();
    Out(base, kLineControl, static_cast<uint8_t>(state.lcr | kLcrDivisorLatch));
    state.divisorLow = In(base, kDivisorLow);
    state.divisorHigh = In(base, kDivisorHigh);
    Out(base, kLineControl, state.lcr);
    pc::RestoreInterrupts(saved);
    // UartType leaves the FIFO on or off as it found it, so this read still shows the earlier
    // state. For other chips fifoState is not written.
    if (UartType(base, false) == kUart16550A) state.fifoState = In(base, kInterruptId);
    // The vector number comes from the first table row with this base. If no row matches,
    // state.vector keeps what the caller had in it.
    for (uint8_t i = 0; i < kComCount; ++i) {
        if (comBaseTable[i] == base) {
            state.vector = pc::GetInterruptVector(comVectorTable[i]);
            break;
        }
    }
}

void UartRestoreRegs(uint16_t base, const UartState& state) {
    Out(base, kInterruptEnable, state.ier);
    Out(base, kModemControl, state.mcr);
    const pc::InterruptState saved = pc::SaveAndDisableInterrupts();
    Out(base, kLineControl, static_cast<uint8_t>(state.lcr | kLcrDivisorLatch));
    Out(base, kDivisorLow, state.divisorLow);
    Out(base, kDivisorHigh, state.divisorHigh);
    Out(base, kLineControl, state.lcr);
    pc::RestoreInterrupts(saved);
    if (UartType(base, false) == kUart16550A) {
        // Only on or off is kept in the saved state, so a FIFO that was on comes back with trigger
        // level 8.
        UartSetFifo(base, (state.fifoState & kIirFifoMask) == kIirFifoMask, 8);
    }
    // Unlike the save, this does not stop at the first match: every row with this base has its
    // vector set.
    for (uint8_t i = 0; i < kComCount; ++i) {
        if (comBaseTable[i] == base) pc::SetInterruptVector(comVectorTable[i], state.vector);
    }
}

// ---------------------------------------------------------------------------
// Open and close.
void PortSetResources(uint8_t comIndex, uint16_t base, uint8_t irq, uint8_t vector) {
    PortStatus = 0;
    if (comIndex >= kComCount) return;  // outside the tables: nothing to change
    // Zero means "leave as it is", so a caller can change the IRQ alone by passing 0 for base and
    // vector.
    if (base != 0) comBaseTable[comIndex] = base;
    if (irq != 0) comIrqTable[comIndex] = irq;
    if (vector != 0) comVectorTable[comIndex] = vector;
}

// Checks and allocates first, then proves a UART is there, saves its state, claims the two
// entries, fills the record and finally activates. Failures are set in PortStatus directly,
// without PortReportError, because there is no finished port to report on. The UART keeps its
// current speed and format.
void PortOpen(ComPort*& port, uint8_t comIndex, uint16_t inSize, uint16_t outSize) {
    PortStatus = 0;
    port = nullptr;
    if (!InRange(inSize, kMinBufferSize, kMaxBufferSize) || !InRange(outSize, kMinBufferSize, kMaxBufferSize)) {
        PortStatus = port_status::kBadBufferSize;
        return;
    }
    if (comIndex >= kComCount) {
        PortStatus = port_status::kBadComIndex;
        return;
    }
    if (!AllocBlockOf(port, sizeof(ComPort))) {
        PortStatus = port_status::kNoMemory;
        return;
    }
    ClearRecord(port);
    // If the input buffer cannot be had, the second allocation is skipped, and ReleasePort must
    // then find a null output pointer.
    port->outStart = nullptr;
    if (!AllocBlockOf(port->inStart, inSize) || !AllocBlockOf(port->outStart, outSize)) {
        PortStatus = port_status::kNoMemory;
        ReleasePort(port, inSize, outSize);
        return;
    }

    // Must come before the tables are read below, since the selection may rewrite this row.
    if (comIndex >= kFirstSelectableIndex && comIndex <= kLastSelectableIndex) SelectCom34(comIndex);
    const uint16_t base = comBaseTable[comIndex];
    port->baseAddress = base;
    port->vectorNumber = comVectorTable[comIndex];
    port->comIndex = static_cast<int8_t>(comIndex);
    if (comIrqTable[comIndex] > pic::kHighestIrq) {
        PortStatus = port_status::kBadIrq;
        ReleasePort(port, inSize, outSize);
        return;
    }
    // A UART left with its divisor latch switched in (by the BBS, say) would
    // take the interrupt-enable writes below as the divisor's high byte. An
    // address that reads FFh has nothing behind it and is left alone.
    const uint8_t lcr = In(base, kLineControl);
    if ((lcr & kLcrDivisorLatch) != 0 && lcr != 0xFF)
        Out(base, kLineControl, static_cast<uint8_t>(lcr & ~kLcrDivisorLatch));
    if (!UartPresent(base) || !UartIerTest(base)) {
        PortStatus = port_status::kNoUart;
        ReleasePort(port, inSize, outSize);
        return;
    }
    // Taken before activation hooks the vector, so the saved vector is the previous owner's. The
    // latch is already switched out, so the saved line control value has it clear as well.
    UartSaveRegs(base, port->savedUart);

    // Both searches take the lowest free number, and 0 means none was found. Interrupt entry k
    // serves registry entry k, which is how the handler finds its port.
    uint8_t registryEntry = 0;
    for (uint8_t entry = 1; entry <= kRegistryEntries && registryEntry == 0; ++entry) {
        if (portRegistry[entry] == nullptr) registryEntry = entry;
    }
    uint8_t interruptEntry = 0;
    for (uint8_t entry = 1; entry <= kInterruptEntries && interruptEntry == 0; ++entry) {
        if (!entryInUse[entry]) interruptEntry = entry;
    }
    if (registryEntry == 0 || interruptEntry == 0) {
        PortStatus = port_status::kNoFreePort;
        ReleasePort(port, inSize, outSize);
        return;
    }
    entryInUse[interruptEntry] = true;
    port->entrySlot = interruptEntry;
    port->registrySlot = registryEntry;
    port->openOrder = ++lastOpenOrder;
    // The port is registered before its rings are set up; its interrupt entry is hooked only by
    // PortActivate at the end.
    portRegistry[registryEntry] = port;

    // Flow control off, rings empty, the defaults installed.
    port->swFlowMode = 0;
    port->xoffReceived = false;
    port->xoffSent = false;
    port->hwFlowLines = 0;
    port->lineGateMask = 0;
    port->rxHeld = false;
    port->txHoldReason = kTxNotHeld;
    port->xonChar = software_flow::kXon;
    port->xoffChar = software_flow::kXoff;
    port->inSize = inSize;
    port->outSize = outSize;
    port->inCount = 0;
    port->outCount = 0;
    // Equal head and tail mean either empty or full; inCount and outCount tell which. They must
    // change together with the pointers.
    port->inHead = port->inTail = port->inStart;
    // One past the last byte. Advance compares against it to wrap back to the start.
    port->inEnd = port->inStart + inSize;
    port->outHead = port->outTail = port->outStart;
    port->outEnd = port->outStart + outSize;
    port->spareAllocated = false;
    port->spareBuffer = nullptr;
    port->options = port_option::kAfterOpen;
    port->breakSeen = false;
    // An idle transmitter lets the first PortPutChar start sending through PortKickSend; with
    // false the byte would wait for an interrupt.
    port->txIdle = true;
    port->bufferedOutput = true;
    port->txInterruptOn = false;
    port->lostCount = 0;
    port->closeProc = PortClose;
    port->errorProc = DefaultErrorProc;
    port->errorData = nullptr;
    port->abortCheck = DefaultAbortCheck;
    port->plainCodes = false;

    // The handler skips its closing re-arm of the interrupt enables on this chip.
    port->uart8250B = UartType(base, false) == kUart8250B;
    int32_t baud = 0;
    uint8_t parity = 0, dataBits = 0, stopBits = 0;
    // Called to fill the record's speed and format from the hardware; the local variables are not
    // used further.
    uart::PortGetLine(port, baud, parity, dataBits, stopBits, true);
    port->lcrShadow = 0;
    bool dtr = false, rts = false;
    // Loads mcrShadow from the hardware. PortDeactivate writes that shadow back, and from a zeroed
    // record it would drop DTR and RTS.
    uart::PortGetModemLines(port, dtr, rts);
    // PortDeactivate masks this IRQ. Left at the cleared record's 0, it would mask IRQ 0, the
    // system timer.
    port->irqNumber = comIrqTable[comIndex];
    uart::PortDeactivate(port, false);
    uart::PortActivate(port, true);
}

void PortOpenLine(ComPort*& port, uint8_t comIndex, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits,
                  uint16_t inSize, uint16_t outSize, uint16_t options) {
    uart::PortOpen(port, comIndex, inSize, outSize);
    if (PortStatus != 0) return;
    uart::PortSetLine(port, baud, parity, dataBits, stopBits);
    // Undoes the open in full: interrupts off and vector back, then both entries freed, and the
    // record last because the entry numbers are read from it.
    if (PortStatus != 0) {
        uart::PortDeactivate(port, true);
        portRegistry[port->registrySlot] = nullptr;
        entryInUse[port->entrySlot] = false;
        ReleasePort(port, port->inSize, port->outSize);
        return;
    }
    // The caller's options replace the defaults, except for the second-controller bit.
    // PortActivate worked that out from the IRQ, and without it the handler would not acknowledge
    // the second controller.
    port->options = static_cast<uint16_t>(options | (port->options & port_option::kSecondController));
    if (options & port_option::kRaiseLinesOnOpen) {
        port->mcrShadow = static_cast<uint8_t>(port->mcrShadow | kMcrDtr | kMcrRts);
        uart::PortSetModemLines(port, true, true);
    } else {
        uart::PortSetModemLines(port, false, false);
    }
}

void PortClose(ComPort*& port) {
    PortStatus = 0;
    if (port == nullptr) return;
    const uint16_t base = port->baseAddress;
    // The vector is left alone here because both branches below deal with it.
    uart::PortDeactivate(port, false);
    if (port->options & port_option::kRestoreUartOnClose) {
        UartRestoreRegs(base, port->savedUart);
    } else {
        pc::SetInterruptVector(port->vectorNumber, port->savedUart.vector);
        port->mcrShadow = static_cast<uint8_t>(port->mcrShadow & ~kMcrOut2);
        Out(base, kModemControl, port->mcrShadow);
    }
    // Comes after the restore so that the lines drop even when the saved modem control value had
    // them raised.
    if (port->options & port_option::kDropLinesOnClose) Out(base, kModemControl, 0);
    DiscardPendingCauses(base);
    // Copied out now, because the record is gone by the time the registry entry is cleared.
    const uint8_t registryEntry = port->registrySlot;
    const uint8_t interruptEntry = port->entrySlot;
    if (interruptEntry >= 1 && interruptEntry <= kInterruptEntries) entryInUse[interruptEntry] = false;
    // The variable may be the registry entry itself (the exit step passes it).
    ReleasePort(port, port->inSize, port->outSize);
    if (registryEntry >= 1 && registryEntry <= kRegistryEntries) portRegistry[registryEntry] = nullptr;
    port = nullptr;
}

// ---------------------------------------------------------------------------
// Line settings and modem lines.
void PortSetLine(ComPort* port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
    PortStatus = 0;
    // Speed 0 means keep the current one: the divisor and baudRate stay untouched and only the
    // format changes. Both checks come before any register write, so a refused call leaves the
    // UART as it was.
    if (baud != 0 && (baud < kMinBaud || baud > kMaxBaud)) {
        PortReportError(port, port_status::kBadBaud);
        return;
    }
    if (parity > 4 || dataBits < 5 || dataBits > 8 || stopBits < 1 || stopBits > 2) {
        PortReportError(port, port_status::kBadLineFormat);
        return;
    }
    const uint16_t base = port->baseAddress;
    if (baud != 0) {
        // 9600 baud gives 12, sent as 0Ch and 00h; 110 baud gives 1047, sent as 17h and 04h. The
        // range check keeps the result within 1..1047. The division rounds down, while baudRate
        // stores the speed asked for.
        const uint16_t divisor = static_cast<uint16_t>(kDivisorBase / baud);
        const pc::InterruptState saved = pc::SaveAndDisableInterrupts();
        Out(base, kLineControl, kLcrDivisorLatch);
        Out(base, kDivisorLow, static_cast<uint8_t>(divisor & 0xFF));
        Out(base, kDivisorHigh, static_cast<uint8_t>(divisor >> 8));
        // Writing the old format value switches the latch out again, before interrupts come back
        // on.
        Out(base, kLineControl, port->lcrShadow);
        pc::RestoreInterrupts(saved);
        port->baudRate = baud;
    }
    // 8 data bits, no parity, 1 stop bit gives 03h; 7 data bits, even parity, 1 stop bit gives 02h
    // plus 18h, which is 1Ah.
    port->lcrShadow = static_cast<uint8_t>((stopBits == 2 ? kLcrTwoStopBits : 0) | (dataBits - 5) | ParityBits(parity));
    Out(base, kLineControl, port->lcrShadow);
    port->parity = parity;
    port->dataBits = dataBits;
    port->stopBits = stopBits;
    if (baud != 0) RefreshStatusShadows(port);
}

void PortGetLine(ComPort* port, int32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits,
                 bool fromHardware) {
    PortStatus = 0;
    // Without fromHardware the recorded settings are returned and the UART is not touched. With
    // it, the record is updated as well.
    if (fromHardware) {
        const uint16_t base = port->baseAddress;
        const pc::InterruptState saved = pc::SaveAndDisableInterrupts();
        (void)WaitLineStatus(base, kLsrTransmitterEmpty, kGetLineWaitReads);
        const uint8_t lcr = In(base, kLineControl);
        Out(base, kLineControl, static_cast<uint8_t>(lcr | kLcrDivisorLatch));
        const uint8_t low = In(base, kDivisorLow);
        const uint8_t high = In(base, kDivisorHigh);
        Out(base, kLineControl, lcr);
        pc::RestoreInterrupts(saved);
        const uint16_t divisor = static_cast<uint16_t>(low | (high << 8));
        // A divisor of 0 would divide by zero and is reported as 115200. Low byte 0Ch with high
        // byte 00h gives 12 and so 9600.
        port->baudRate = divisor == 0 ? kDivisorBase : kDivisorBase / divisor;
        port->dataBits = static_cast<uint8_t>((lcr & kLcrWordLengthMask) + 5);
        port->stopBits = (lcr & kLcrTwoStopBits) ? 2 : 1;
        port->parity = ParityFromLineControl(lcr);
    }
    baud = port->baudRate;
    parity = port->parity;
    dataBits = port->dataBits;
    stopBits = port->stopBits;
}

void PortSetModemLines(ComPort* port, bool dtr, bool rts) {
    PortStatus = 0;
    // Built from nothing each time, so OUT1 and loopback end up off. OUT2 is kept on because it
    // lets the UART's interrupt onto the bus; without it the port would fall silent.
    port->mcrShadow = static_cast<uint8_t>(kMcrOut2 | (dtr ? kMcrDtr : 0) | (rts ? kMcrRts : 0));
    Out(port->baseAddress, kModemControl, port->mcrShadow);
}

void PortGetModemLines(ComPort* port, bool& dtr, bool& rts) {
    PortStatus = 0;
    const uint8_t mcr = In(port->baseAddress, kModemControl);
    dtr = (mcr & kMcrDtr) != 0;
    rts = (mcr & kMcrRts) != 0;
    // The shadow takes the whole register, OUT2 included, not just the two lines returned.
    port->mcrShadow = mcr;
}

// The break is timed by the UART itself. A zero byte is sent, the break bit goes on once that byte
// has moved to the shift register, and it goes off when the transmitter is empty, so it lasts
// about one character at any speed.
void PortSendBreak(ComPort* port) {
    PortStatus = 0;
    const uint16_t base = port->baseAddress;
    const uint8_t lcr = In(base, kLineControl);
    // Keeps the handler from slipping a queued byte in between the zero byte and the break.
    const pc::InterruptState saved = pc::SaveAndDisableInterrupts();
    // Each wait is bounded so a transmitter that never empties cannot hang the door.
    (void)WaitLineStatus(base, kLsrHoldingEmpty, kTransmitWaitReads);
    Out(base, kData, 0);
    (void)WaitLineStatus(base, kLsrHoldingEmpty, kTransmitWaitReads);
    Out(base, kLineControl, static_cast<uint8_t>(lcr | kLcrBreak));
    (void)WaitLineStatus(base, kLsrTransmitterEmpty, kTransmitWaitReads);
    Out(base, kLineControl, lcr);
    pc::RestoreInterrupts(saved);
}

// ---------------------------------------------------------------------------
// Activation at the interrupt controllers.
void PortActivate(ComPort* port, bool hookVector) {
    const uint16_t base = port->baseAddress;
    const pc::InterruptState saved = pc::SaveAndDisableInterrupts();
    port->ierShadow = kIerActive;
    // Going through 0 gives a cause that is already pending a fresh start when the enables return.
    // The reads that follow then clear old causes, at the price of a byte waiting in the data
    // register.
    Out(base, kInterruptEnable, 0);
    Out(base, kInterruptEnable, kIerActive);
    port->lsrShadow = In(base, kLineStatus);
    port->msrShadow = In(base, kModemStatus);
    (void)In(base, kData);
    (void)In(base, kInterruptId);
    // Read again from the table, so an IRQ changed by PortSetResources takes effect at the next
    // activation.
    port->irqNumber = comIrqTable[static_cast<uint8_t>(port->comIndex)];
    const bool controllerKnown = port->irqNumber <= pic::kHighestIrq;
    const IrqMask mask = MaskFor(port->irqNumber);
    if (controllerKnown) {
        // The IRQ is masked while its vector is exchanged and unmasked afterwards. The other
        // lines' mask bits are kept.
        pc::OutPort(mask.maskPort, static_cast<uint8_t>(pc::InPort(mask.maskPort) | mask.bit));
        if (mask.secondController) {
            port->options = static_cast<uint16_t>(port->options | port_option::kSecondController);
        } else {
            port->options = static_cast<uint16_t>(port->options & ~port_option::kSecondController);
        }
    }
    if (hookVector) pc::SetInterruptVector(port->vectorNumber, EntryAddress(port->entrySlot));
    if (controllerKnown) {
        pc::OutPort(mask.maskPort, static_cast<uint8_t>(pc::InPort(mask.maskPort) & ~mask.bit));
        if (mask.secondController) {
            // The second controller reaches the processor through IRQ 2 of the first, so that line
            // must be open too.
            pc::OutPort(pic::kMasterMask, static_cast<uint8_t>(pc::InPort(pic::kMasterMask) & ~pic::kCascadeBit));
        }
    }
    // OUT2 opens the gate to the bus last, when the vector and mask are in place.
    port->mcrShadow = static_cast<uint8_t>(In(base, kModemControl) | kMcrOut2);
    Out(base, kModemControl, port->mcrShadow);
    // Matches the enables just written, which leave the transmit interrupt off. Bytes still in the
    // output ring go out with the next PortKickSend.
    port->txIdle = true;
    port->txInterruptOn = false;
    pc::RestoreInterrupts(saved);
}

void PortDeactivate(ComPort* port, bool restoreVector) {
    const uint16_t base = port->baseAddress;
    const pc::InterruptState saved = pc::SaveAndDisableInterrupts();
    // Closes the gate at the UART first, then turns its enables off, clears what is pending and
    // masks the IRQ.
    port->mcrShadow = static_cast<uint8_t>(port->mcrShadow & ~kMcrOut2);
    Out(base, kModemControl, port->mcrShadow);
    Out(base, kInterruptEnable, 0);
    DiscardPendingCauses(base);
    if (port->irqNumber <= pic::kHighestIrq) {
        const IrqMask mask = MaskFor(port->irqNumber);
        pc::OutPort(mask.maskPort, static_cast<uint8_t>(pc::InPort(mask.maskPort) | mask.bit));
    }
    // Puts back the vector PortOpen saved. PortOpen itself passes false, as it has hooked nothing
    // yet.
    if (restoreVector) pc::SetInterruptVector(port->vectorNumber, port->savedUart.vector);
    pc::RestoreInterrupts(saved);
}

void PortSaveUart(ComPort* port, UartState& state) { UartSaveRegs(port->baseAddress, state); }

void PortRestoreUart(ComPort* port, const UartState& state) {
    UartRestoreRegs(port->baseAddress, state);
    // The shadows described the UART before the restore, so they are read afresh.
    RefreshStatusShadows(port);
}

uint8_t PortReadLineStatus(ComPort* port) {
    // Replaces the shadow rather than adding to it, so error bits the handler had gathered for
    // PortGetChar are gone after this call.
    port->lsrShadow = In(port->baseAddress, kLineStatus);
    return port->lsrShadow;
}

}  // namespace uart
