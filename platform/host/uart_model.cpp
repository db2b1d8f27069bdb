/*
 * Models the UART as a chip state that changes only when someone calls in with the current time.
 * The entry points that take part in bus or line traffic first run Advance, which finishes frames
 * and fires the character time-out up to that moment, then do their own work, and end with
 * DriveOutputs, which reports changed pins and IRQ level. Bytes go from the transmit FIFO through
 * the shift register to UartOutputs, or in loopback into the receive FIFO. With the FIFOs off the
 * same ring buffers serve with a capacity of 1. A caller can sleep until NextDeadlineNs and then
 * call Service.
 */
#include "platform/host/uart_model.h"

namespace hostpc {

namespace {

constexpr uint32_t kClockBaud = 115200;      // the 1.8432 MHz crystal divided by 16
constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr uint8_t kTimeoutCharacters = 4;    // 16550A: time-out after 4 character times

// FCR trigger bits -> receive trigger level (1, 4, 8, 14 bytes).
constexpr uint8_t kTriggerLevels[4] = {1, 4, 8, 14};

}  // namespace

// Reset drives the pins, so a non-null `outputs` gets its first callbacks before the constructor
// returns and must be ready for them.
UartModel::UartModel(UartVariant variant, LinePacing pacing, UartOutputs* outputs) : outputs_(outputs) {
    chip_.variant = variant;
    chip_.pacing = pacing;
    Reset(0);
}

void UartModel::Reset(uint64_t nowNs) {
    (void)nowNs;
    // Variant, pacing and the external input pins are not the chip's to reset, so they are carried
    // across the wipe of the whole state.
    const UartVariant variant = chip_.variant;
    const LinePacing pacing = chip_.pacing;
    const uint8_t inputs = chip_.modemInputs;
    chip_ = UartChip{};
    chip_.variant = variant;
    chip_.pacing = pacing;
    chip_.ier = 0;
    chip_.fcr = 0;
    // The master reset leaves the divisor and LCR undefined; these are the
    // values a BIOS's POST programs into a COM port (9600 baud, 8N1).
    chip_.lcr = 0x03;
    chip_.divisorLow = 0x0C;
    chip_.divisorHigh = 0x00;
    chip_.mcr = 0;
    chip_.lsrErrors = 0;
    chip_.msrDeltas = 0;
    chip_.scratch = 0;
    chip_.modemInputs = inputs;
    // Starting from the present input levels with no deltas keeps lines that are already on from
    // showing up as changes.
    chip_.msrLines = inputs;
    chip_.rxHead = 0;
    chip_.rxCount = 0;
    chip_.lastReceived = 0;
    chip_.txHead = 0;
    chip_.txCount = 0;
    chip_.shiftRegister = 0;
    chip_.shifting = false;
    chip_.shiftDoneNs = 0;
    chip_.thrEmptyPending = false;
    chip_.timeoutAtNs = 0;
    chip_.timeoutPending = false;
    chip_.framesSent = 0;
    chip_.lineBusyNs = 0;
    // Drive every output afresh so the far side learns the reset levels.
    chip_.irqDriven = true;
    // FFh can't match any real pin set, since only the four low bits are driven; with IRQ and
    // break also set opposite to their reset levels, all three callbacks fire.
    chip_.pinsDriven = 0xFF;
    chip_.breakDriven = true;
    DriveOutputs();
}

// ---------------------------------------------------------------------------
// Bus side

uint8_t UartModel::Read(uint8_t offset, uint64_t nowNs) {
    // Time is caught up before the register is looked at, so a frame or time-out due by now
    // already shows in the value read.
    Advance(nowNs);
    const bool latch = (chip_.lcr & uart_lcr::kDivisorLatch) != 0;
    uint8_t value = 0xFF;
    switch (offset & 7) {
    case uart_register::kData:
        value = latch ? chip_.divisorLow : ReadReceiveBuffer(nowNs);
        break;
    case uart_register::kInterruptEnable:
        value = latch ? chip_.divisorHigh : chip_.ier;
        break;
    case uart_register::kInterruptId:
        value = ReadInterruptId();
        break;
    case uart_register::kLineControl:
        value = chip_.lcr;
        break;
    case uart_register::kModemControl:
        value = chip_.mcr;
        break;
    case uart_register::kLineStatus:
        value = ReadLineStatus();
        break;
    case uart_register::kModemStatus:
        value = ReadModemStatus();
        break;
    case uart_register::kScratch:
        // The 8250 has no scratch register: nothing drives the bus there.
        value = chip_.variant == UartVariant::k8250 ? 0xFF : chip_.scratch;
        break;
    }
    // Reading can clear an interrupt cause, so the IRQ level is worked out again after the
    // register's side effects.
    DriveOutputs();
    return value;
}

void UartModel::Write(uint8_t offset, uint8_t value, uint64_t nowNs) {
    // Frames that ended before this write are finished under the old register values, such as the
    // old loopback bit.
    Advance(nowNs);
    const bool latch = (chip_.lcr & uart_lcr::kDivisorLatch) != 0;
    switch (offset & 7) {
    case uart_register::kData:
        if (latch)
            chip_.divisorLow = value;
        else
            WriteTransmitHolding(value, nowNs);
        break;
    case uart_register::kInterruptEnable:
        if (latch)
            chip_.divisorHigh = value;
        else
            WriteInterruptEnable(value);
        break;
    case uart_register::kFifoControl:
        WriteFifoControl(value);
        break;
    case uart_register::kLineControl:
        chip_.lcr = value;
        break;
    case uart_register::kModemControl:
        WriteModemControl(value);
        break;
    case uart_register::kLineStatus:
    case uart_register::kModemStatus:
        // Factory test writes; ignored.
        break;
    case uart_register::kScratch:
        if (chip_.variant != UartVariant::k8250) chip_.scratch = value;
        break;
    }
    // Unpaced frames leave at once.
    Advance(nowNs);
    DriveOutputs();
}

uint8_t UartModel::ReadReceiveBuffer(uint64_t nowNs) {
    // An empty buffer repeats the last byte and leaves the time-out and error bits alone.
    if (chip_.rxCount == 0) return chip_.lastReceived;
    const UartFifoEntry entry = chip_.rxFifo[chip_.rxHead];
    chip_.rxHead = static_cast<uint8_t>((chip_.rxHead + 1) % kUartFifoSize);
    --chip_.rxCount;
    chip_.lastReceived = entry.byte;
    // The next byte's errors show in the LSR once it is at the top.
    if (chip_.rxCount > 0) chip_.lsrErrors |= chip_.rxFifo[chip_.rxHead].errors;
    // A read clears the time-out and restarts its timer.
    chip_.timeoutPending = false;
    ArmCharacterTimeout(nowNs);
    return entry.byte;
}

void UartModel::WriteTransmitHolding(uint8_t value, uint64_t nowNs) {
    const uint8_t capacity = TxCapacity();
    if (chip_.txCount < capacity) {
        // The ring wraps at 16 whatever the capacity: with head 14 and 3 bytes waiting, the new
        // one goes to slot 17 % 16 = 1.
        chip_.txFifo[(chip_.txHead + chip_.txCount) % kUartFifoSize] = value;
        ++chip_.txCount;
    } else if (capacity == 1) {
        chip_.txFifo[chip_.txHead] = value;  // a full holding register is overwritten
    }  // a full transmit FIFO drops the byte
    // This must come before StartNextFrame. On an idle transmitter the byte moves straight to the
    // shift register, the holding register is empty again, and the THRE interrupt raised there has
    // to survive.
    chip_.thrEmptyPending = false;
    if (!chip_.shifting) StartNextFrame(nowNs);
}

void UartModel::WriteInterruptEnable(uint8_t value) {
    const uint8_t old = chip_.ier;
    chip_.ier = value & uart_ier::kImplemented;
    // Enabling ETBEI while the holding register is empty raises THRE again.
    const bool enabled = (chip_.ier & uart_ier::kTransmitEmpty) && !(old & uart_ier::kTransmitEmpty);
    if (enabled && chip_.txCount == 0) chip_.thrEmptyPending = true;
}

void UartModel::WriteFifoControl(uint8_t value) {
    switch (chip_.variant) {
    case UartVariant::k8250:
    case UartVariant::k16450:
        return;  // no FIFO control register
    case UartVariant::k16550:
        // The early 16550: the enable bit shows in IIR, the FIFO never works.
        chip_.fcr = value & uart_fcr::kEnable;
        return;
    case UartVariant::k16550A:
        break;
    }
    if (!(value & uart_fcr::kEnable)) {
        // FIFO off: the other bits are not programmed; switching clears both FIFOs.
        if (chip_.fcr & uart_fcr::kEnable) {
            ClearReceiveFifo();
            ClearTransmitFifo();
        }
        chip_.fcr = 0;
        return;
    }
    // Turning the FIFO on drops a byte still waiting in either holding register. The frame already
    // in the shift register goes on.
    if (!(chip_.fcr & uart_fcr::kEnable)) {
        ClearReceiveFifo();
        ClearTransmitFifo();
    }
    // Writing C7h with the FIFO already on clears both FIFOs and keeps C1h: enabled, trigger level
    // 14.
    if (value & uart_fcr::kClearReceive) ClearReceiveFifo();
    if (value & uart_fcr::kClearTransmit) ClearTransmitFifo();
    // The clear bits clear themselves.
    chip_.fcr = value & (uart_fcr::kEnable | uart_fcr::kDmaMode | uart_fcr::kTriggerMask);
}

void UartModel::WriteModemControl(uint8_t value) {
    chip_.mcr = value & uart_mcr::kImplemented;
    // Switching loopback changes where the modem status lines come from, so an MCR write alone can
    // set delta bits.
    UpdateModemStatus();
}

uint8_t UartModel::ReadInterruptId() {
    const uint8_t cause = PendingCause();
    // Only a THRE cause that is actually reported is cleared. One hidden behind a higher cause
    // stays for a later read, and the other causes last until their own source is dealt with.
    if (cause == uart_iir::kTransmitEmpty) chip_.thrEmptyPending = false;
    uint8_t fifoBits = 0;
    if (chip_.variant == UartVariant::k16550A && FifoEnabled()) fifoBits = uart_iir::kFifoEnabled;
    if (chip_.variant == UartVariant::k16550 && (chip_.fcr & uart_fcr::kEnable)) fifoBits = uart_iir::kFifoBroken;
    return static_cast<uint8_t>(cause | fifoBits);
}

uint8_t UartModel::ReadLineStatus() {
    const uint8_t value = ComputeLineStatus();
    chip_.lsrErrors = 0;
    // The top byte's errors have been reported; the FIFO error bit now
    // reflects only the bytes behind it.
    if (chip_.rxCount > 0) chip_.rxFifo[chip_.rxHead].errors = 0;
    return value;
}

uint8_t UartModel::ReadModemStatus() {
    const uint8_t value = static_cast<uint8_t>(chip_.msrDeltas | chip_.msrLines);
    chip_.msrDeltas = 0;
    return value;
}

// ---------------------------------------------------------------------------
// Line side

void UartModel::ReceiveFrame(uint8_t byte, uint8_t errors, uint64_t nowNs) {
    // A time-out due before this frame is latched first; otherwise StoreFrame would push the timer
    // back and lose it.
    Advance(nowNs);
    // In loopback the receiver listens to the transmitter, not to the line.
    if (!(chip_.mcr & uart_mcr::kLoopback)) StoreFrame(byte, errors, nowNs);
    DriveOutputs();
}

void UartModel::StoreFrame(uint8_t byte, uint8_t errors, uint64_t nowNs) {
    errors &= frame_error::kParity | frame_error::kFraming | frame_error::kBreak;
    if (chip_.rxCount < RxCapacity()) {
        chip_.rxFifo[(chip_.rxHead + chip_.rxCount) % kUartFifoSize] = UartFifoEntry{byte, errors};
        ++chip_.rxCount;
        // Only the top byte's errors enter the LSR at once. Those of bytes further back wait in
        // their entries until ReadReceiveBuffer brings them to the top.
        if (chip_.rxCount == 1) chip_.lsrErrors |= errors;
    } else {
        chip_.lsrErrors |= uart_lsr::kOverrun;
        if (!FifoEnabled()) {
            // 8250/16450: the new byte overwrites the unread one.
            chip_.rxFifo[chip_.rxHead] = UartFifoEntry{byte, errors};
            chip_.lsrErrors |= errors;
        }  // 16550A: the byte in the shift register is lost, the FIFO kept
    }
    // Each arrival restarts the timer, but once the time-out has fired it stands until a data read
    // or a FIFO clear.
    if (!chip_.timeoutPending) ArmCharacterTimeout(nowNs);
}

bool UartModel::ReceiverHasRoom() const { return chip_.rxCount < RxCapacity(); }

void UartModel::SetModemInputs(uint8_t lines, uint64_t nowNs) {
    Advance(nowNs);
    // In loopback the new levels are only remembered; they reach the modem status when loopback
    // ends.
    chip_.modemInputs = lines & uart_msr::kLineBits;
    UpdateModemStatus();
    DriveOutputs();
}

void UartModel::Service(uint64_t nowNs) {
    Advance(nowNs);
    DriveOutputs();
}

uint64_t UartModel::NextDeadlineNs() const {
    const uint64_t sent = NextTransmitDoneNs();
    const uint64_t timeout = NextReceiveTimeoutNs();
    return sent < timeout ? sent : timeout;
}

// A time-out that has already fired is no deadline any more, or a caller waiting on it would keep
// waking for a moment in the past.
uint64_t UartModel::NextReceiveTimeoutNs() const {
    return FifoEnabled() && chip_.rxCount > 0 && !chip_.timeoutPending ? chip_.timeoutAtNs : UINT64_MAX;
}

// ---------------------------------------------------------------------------
// Timing

uint16_t UartModel::Divisor() const {
    return static_cast<uint16_t>(chip_.divisorLow | (chip_.divisorHigh << 8));
}

uint32_t UartModel::BaudRate() const {
    const uint32_t divisor = Divisor() == 0 ? 65536u : Divisor();
    return kClockBaud / divisor;
}

// Counts in half bits so that 1.5 stop bits stay whole, and rounds to the nearest nanosecond. For
// 8N1 with divisor 12: 20 half bits * 12 * 10^9 / 230400 = 1041667 ns.
uint64_t UartModel::CharacterTimeNs() const {
    const uint32_t dataBits = 5u + (chip_.lcr & uart_lcr::kWordLengthMask);
    const uint32_t parityBits = (chip_.lcr & uart_lcr::kParityEnable) ? 1u : 0u;
    // Stop bits in half bits: 1, or 2 (1.5 with five data bits).
    uint32_t stopHalfBits = 2;
    if (chip_.lcr & uart_lcr::kTwoStopBits) stopHalfBits = dataBits == 5 ? 3 : 4;
    const uint64_t halfBits = 2ull * (1 + dataBits + parityBits) + stopHalfBits;
    // A divisor of 0 counts 65536 (the counter wraps).
    const uint64_t divisor = Divisor() == 0 ? 65536u : Divisor();
    const uint64_t denominator = 2ull * kClockBaud;
    return (halfBits * divisor * kNsPerSecond + denominator / 2) / denominator;
}

uint64_t UartModel::PacedCharacterTimeNs() const {
    return chip_.pacing == LinePacing::kPaced ? CharacterTimeNs() : 0;
}

bool UartModel::FifoEnabled() const {
    return chip_.variant == UartVariant::k16550A && (chip_.fcr & uart_fcr::kEnable);
}

uint8_t UartModel::ReceiveTriggerLevel() const {
    if (!FifoEnabled()) return 1;
    // The top two bits become the index: FCR 81h gives 2, so 8 bytes.
    return kTriggerLevels[(chip_.fcr & uart_fcr::kTriggerMask) >> 6];
}

uint8_t UartModel::RxCapacity() const { return FifoEnabled() ? kUartFifoSize : 1; }
uint8_t UartModel::TxCapacity() const { return FifoEnabled() ? kUartFifoSize : 1; }

void UartModel::Advance(uint64_t nowNs) {
    // Frames go first because a looped-back one lands in the receive FIFO and arms the timer from
    // its own end time, which the test below must see.
    if (chip_.shifting && chip_.shiftDoneNs <= nowNs) FinishFrames(nowNs);
    if (FifoEnabled() && chip_.rxCount > 0 && !chip_.timeoutPending && nowNs >= chip_.timeoutAtNs)
        chip_.timeoutPending = true;
}

void UartModel::StartNextFrame(uint64_t startNs) {
    if (chip_.txCount == 0) return;
    chip_.shiftRegister = chip_.txFifo[chip_.txHead];
    chip_.txHead = static_cast<uint8_t>((chip_.txHead + 1) % kUartFifoSize);
    --chip_.txCount;
    // The length is fixed when the frame starts, so a later change of divisor or format counts
    // from the next frame on. Unpaced it is 0, and the frame leaves at the next Advance.
    const uint64_t frameNs = PacedCharacterTimeNs();
    chip_.shifting = true;
    chip_.shiftDoneNs = startNs + frameNs;
    chip_.lineBusyNs += frameNs;
    // The holding register (transmit FIFO) just became empty.
    if (chip_.txCount == 0) chip_.thrEmptyPending = true;
}

void UartModel::FinishFrames(uint64_t nowNs) {
    // One late call can finish several frames, each with its own end time: three queued at 0 with
    // 1041667 ns each end at 1041667, 2083334 and 3125001. Unpaced, the whole FIFO drains here.
    while (chip_.shifting && chip_.shiftDoneNs <= nowNs) {
        chip_.shifting = false;
        const uint8_t byte = chip_.shiftRegister;
        const uint64_t doneNs = chip_.shiftDoneNs;
        ++chip_.framesSent;
        if (chip_.mcr & uart_mcr::kLoopback)
            StoreFrame(byte, frame_error::kNone, doneNs);
        else if (outputs_)
            outputs_->Transmitted(byte, doneNs);
        // Back to back: the next byte starts the moment this one ends.
        StartNextFrame(doneNs);
    }
}

void UartModel::ArmCharacterTimeout(uint64_t nowNs) {
    // At 9600 baud 8N1 this is 4 * 1041667 = 4166668 ns after the last arrival or read. Unpaced it
    // is `nowNs` itself, so the time-out fires at the next Advance.
    chip_.timeoutAtNs = nowNs + kTimeoutCharacters * PacedCharacterTimeNs();
}

void UartModel::UpdateModemStatus() {
    uint8_t lines = chip_.modemInputs;
    if (chip_.mcr & uart_mcr::kLoopback) {
        // Loopback: DTR->DSR, RTS->CTS, OUT1->RI, OUT2->DCD.
        lines = 0;
        if (chip_.mcr & uart_mcr::kDtr) lines |= uart_msr::kDsr;
        if (chip_.mcr & uart_mcr::kRts) lines |= uart_msr::kCts;
        if (chip_.mcr & uart_mcr::kOut1) lines |= uart_msr::kRi;
        if (chip_.mcr & uart_mcr::kOut2) lines |= uart_msr::kDcd;
    }
    const uint8_t changed = lines ^ chip_.msrLines;
    if (changed & uart_msr::kCts) chip_.msrDeltas |= uart_msr::kDeltaCts;
    if (changed & uart_msr::kDsr) chip_.msrDeltas |= uart_msr::kDeltaDsr;
    if (changed & uart_msr::kDcd) chip_.msrDeltas |= uart_msr::kDeltaDcd;
    // RI reports only its trailing edge.
    if ((changed & uart_msr::kRi) && !(lines & uart_msr::kRi)) chip_.msrDeltas |= uart_msr::kTrailingEdgeRi;
    chip_.msrLines = lines;
}

// Error bits already latched in the LSR stay until it is read, and lastReceived is kept for reads
// of the empty buffer.
void UartModel::ClearReceiveFifo() {
    chip_.rxCount = 0;
    chip_.rxHead = 0;
    chip_.timeoutPending = false;
}

void UartModel::ClearTransmitFifo() {
    // Throwing away waiting bytes empties the holding register just as sending them would, so it
    // raises THRE too; an already empty FIFO raises nothing new.
    if (chip_.txCount > 0) chip_.thrEmptyPending = true;
    chip_.txCount = 0;
    chip_.txHead = 0;
}

// ---------------------------------------------------------------------------
// Interrupt output

uint8_t UartModel::ComputeLineStatus() const {
    uint8_t value = chip_.lsrErrors;
    if (chip_.rxCount > 0) value |= uart_lsr::kDataReady;
    // While the last frame is still shifting only THRE is on (20h); once it has ended TEMT joins
    // it (60h).
    if (chip_.txCount == 0) value |= uart_lsr::kTransmitHoldingEmpty;
    if (chip_.txCount == 0 && !chip_.shifting) value |= uart_lsr::kTransmitterEmpty;
    if (FifoEnabled()) {
        for (uint8_t i = 0; i < chip_.rxCount; ++i)
            if (chip_.rxFifo[(chip_.rxHead + i) % kUartFifoSize].errors) value |= uart_lsr::kFifoError;
    }
    return value;
}

// The order of the tests is the interrupt priority. Callers must compare with kNonePending, not
// with 0, because 0 is the modem status cause.
uint8_t UartModel::PendingCause() const {
    const uint8_t ier = chip_.ier;
    if ((ier & uart_ier::kLineStatus) && (chip_.lsrErrors & uart_lsr::kErrorBits)) return uart_iir::kLineStatus;
    if (ier & uart_ier::kReceivedData) {
        // With trigger level 8 and 5 bytes waiting this stays quiet, and the character time-out
        // below is what gets them noticed.
        if (chip_.rxCount > 0 && chip_.rxCount >= ReceiveTriggerLevel()) return uart_iir::kReceivedData;
        if (FifoEnabled() && chip_.timeoutPending && chip_.rxCount > 0) return uart_iir::kCharacterTimeout;
    }
    if ((ier & uart_ier::kTransmitEmpty) && chip_.thrEmptyPending) return uart_iir::kTransmitEmpty;
    if ((ier & uart_ier::kModemStatus) && chip_.msrDeltas) return uart_iir::kModemStatus;
    return uart_iir::kNonePending;
}

void UartModel::DriveOutputs() {
    const bool loopback = (chip_.mcr & uart_mcr::kLoopback) != 0;
    // Loopback holds every modem control pin inactive, OUT2 included, so on
    // the PC no interrupt reaches the 8259 while it is on.
    const uint8_t pins = loopback ? 0 : chip_.mcr & (uart_mcr::kDtr | uart_mcr::kRts | uart_mcr::kOut1 | uart_mcr::kOut2);
    const bool breakOn = !loopback && (chip_.lcr & uart_lcr::kBreak);
    // The IRQ is a level: when one cause gives way to another within a call it stays high and no
    // change is reported.
    const bool irq = PendingCause() != uart_iir::kNonePending && (pins & uart_mcr::kOut2);
    if (pins != chip_.pinsDriven) {
        // Stored before the callback, so ModemControlPins already gives the new pins if the
        // receiver asks; break and IRQ below do the same.
        chip_.pinsDriven = pins;
        if (outputs_) outputs_->ModemOutputsChanged(pins);
    }
    if (breakOn != chip_.breakDriven) {
        chip_.breakDriven = breakOn;
        if (outputs_) outputs_->BreakChanged(breakOn);
    }
    if (irq != chip_.irqDriven) {
        chip_.irqDriven = irq;
        if (outputs_) outputs_->IrqChanged(irq);
    }
}

}  // namespace hostpc
