// The virtual PC's serial controller: one register-accurate model of the
// 8250-family UART in its four variants.
//
//   8250    no scratch register (offset 7 reads FFh, writes are lost), no FIFO
//   16450   scratch register, no FIFO (writes to the FIFO control register are
//           ignored, the identification register's top bits read 00)
//   16550   the early part with the broken FIFO: a FIFO control write with bit 0
//           set makes the identification register's top bits read 10, but the
//           FIFO does not work and the chip behaves as a 16450
//   16550A  working 16-byte receive and transmit FIFOs, receive trigger levels
//           1/4/8/14, character time-out after 4 character times
//
// The model knows nothing about the machine: every call that depends on time
// is given the current time, and everything that leaves the chip (the IRQ pin,
// transmitted frames, modem control pins, break) goes through UartOutputs.
// Received frames and modem input pins come in through ReceiveFrame and
// SetModemInputs.
#pragma once

#include <array>
#include <cstdint>

namespace hostpc {

enum class UartVariant : uint8_t { k8250, k16450, k16550, k16550A };

// Transmitter and receiver timing: paced frames take one character time on the
// line; unpaced frames take no time at all.
enum class LinePacing : uint8_t { kPaced, kUnpaced };

// Register offsets from the base address.
namespace uart_register {
constexpr uint8_t kData = 0;             // RBR read, THR write; divisor low with DLAB
constexpr uint8_t kInterruptEnable = 1;  // IER; divisor high with DLAB
constexpr uint8_t kInterruptId = 2;      // IIR read
constexpr uint8_t kFifoControl = 2;      // FCR write
constexpr uint8_t kLineControl = 3;      // LCR
constexpr uint8_t kModemControl = 4;     // MCR
constexpr uint8_t kLineStatus = 5;       // LSR
constexpr uint8_t kModemStatus = 6;      // MSR
constexpr uint8_t kScratch = 7;          // SCR (absent on the 8250)
constexpr uint8_t kCount = 8;
}  // namespace uart_register

namespace uart_ier {
constexpr uint8_t kReceivedData = 0x01;   // ERBFI: data available / character time-out
constexpr uint8_t kTransmitEmpty = 0x02;  // ETBEI: transmit holding register empty
constexpr uint8_t kLineStatus = 0x04;     // ELSI: overrun, parity, framing, break
constexpr uint8_t kModemStatus = 0x08;    // EDSSI: any modem status delta
constexpr uint8_t kImplemented = 0x0F;    // bits 4..7 read 0
}  // namespace uart_ier

namespace uart_iir {
constexpr uint8_t kNonePending = 0x01;       // bit 0 set: no interrupt pending
constexpr uint8_t kModemStatus = 0x00;       // lowest priority
constexpr uint8_t kTransmitEmpty = 0x02;
constexpr uint8_t kReceivedData = 0x04;
constexpr uint8_t kLineStatus = 0x06;        // highest priority
constexpr uint8_t kCharacterTimeout = 0x0C;  // 16550A with the FIFO on
constexpr uint8_t kFifoBroken = 0x80;        // top bits 10: 16550 with FIFO "on"
constexpr uint8_t kFifoEnabled = 0xC0;       // top bits 11: 16550A with FIFO on
}  // namespace uart_iir

namespace uart_fcr {
constexpr uint8_t kEnable = 0x01;
constexpr uint8_t kClearReceive = 0x02;
constexpr uint8_t kClearTransmit = 0x04;
constexpr uint8_t kDmaMode = 0x08;        // accepted and ignored (no DMA on this bus)
constexpr uint8_t kTriggerMask = 0xC0;    // 00: 1 byte, 40h: 4, 80h: 8, C0h: 14
}  // namespace uart_fcr

namespace uart_lcr {
constexpr uint8_t kWordLengthMask = 0x03;  // 0..3: 5..8 data bits
constexpr uint8_t kTwoStopBits = 0x04;     // 1.5 stop bits with 5 data bits
constexpr uint8_t kParityEnable = 0x08;
constexpr uint8_t kEvenParity = 0x10;
constexpr uint8_t kStickParity = 0x20;
constexpr uint8_t kBreak = 0x40;           // hold the line in the spacing state
constexpr uint8_t kDivisorLatch = 0x80;    // DLAB
}  // namespace uart_lcr

namespace uart_mcr {
constexpr uint8_t kDtr = 0x01;
constexpr uint8_t kRts = 0x02;
constexpr uint8_t kOut1 = 0x04;
constexpr uint8_t kOut2 = 0x08;      // on the PC: gates the IRQ onto the bus
constexpr uint8_t kLoopback = 0x10;  // outputs looped back to inputs, line idle
constexpr uint8_t kImplemented = 0x1F;  // bits 5..7 read 0
}  // namespace uart_mcr

namespace uart_lsr {
constexpr uint8_t kDataReady = 0x01;
constexpr uint8_t kOverrun = 0x02;
constexpr uint8_t kParityError = 0x04;
constexpr uint8_t kFramingError = 0x08;
constexpr uint8_t kBreak = 0x10;
constexpr uint8_t kTransmitHoldingEmpty = 0x20;  // THRE (transmit FIFO empty)
constexpr uint8_t kTransmitterEmpty = 0x40;      // TEMT: holding and shift register empty
constexpr uint8_t kFifoError = 0x80;             // 16550A FIFO: an error waits in the FIFO
constexpr uint8_t kErrorBits = kOverrun | kParityError | kFramingError | kBreak;
}  // namespace uart_lsr

namespace uart_msr {
constexpr uint8_t kDeltaCts = 0x01;
constexpr uint8_t kDeltaDsr = 0x02;
constexpr uint8_t kTrailingEdgeRi = 0x04;  // RI went from on to off
constexpr uint8_t kDeltaDcd = 0x08;
constexpr uint8_t kCts = 0x10;
constexpr uint8_t kDsr = 0x20;
constexpr uint8_t kRi = 0x40;
constexpr uint8_t kDcd = 0x80;
constexpr uint8_t kDeltaBits = 0x0F;
constexpr uint8_t kLineBits = 0xF0;
}  // namespace uart_msr

// Errors a received frame can carry (same bits as the line status register).
namespace frame_error {
constexpr uint8_t kNone = 0;
constexpr uint8_t kParity = uart_lsr::kParityError;
constexpr uint8_t kFraming = uart_lsr::kFramingError;
constexpr uint8_t kBreak = uart_lsr::kBreak;  // comes with a 00h byte
}  // namespace frame_error

// Everything that leaves the chip.
class UartOutputs {
public:
    virtual ~UartOutputs() = default;
    // The IRQ as it reaches the bus: the chip's INTRPT gated by the OUT2 pin.
    virtual void IrqChanged(bool level) = 0;
    // A frame has been sent completely (its stop bits are out) at `atNs`.
    // Frames sent in loopback never reach the line and are not reported.
    virtual void Transmitted(uint8_t byte, uint64_t atNs) = 0;
    // The modem control pins changed (uart_mcr bits kDtr..kOut2 of the pins;
    // loopback holds every pin inactive).
    virtual void ModemOutputsChanged(uint8_t pins) = 0;
    virtual void BreakChanged(bool on) = 0;
};

constexpr uint8_t kUartFifoSize = 16;

struct UartFifoEntry {
    uint8_t byte;
    uint8_t errors;  // frame_error bits of this byte
};

// One UART. Registers are fields; hidden state (not readable as a register)
// is marked so.
struct UartChip {
    UartVariant variant = UartVariant::k16550A;
    LinePacing pacing = LinePacing::kPaced;

    uint8_t ier = 0;          // interrupt enable (low 4 bits)
    uint8_t fcr = 0;          // FIFO control as last written (16550/16550A)
    uint8_t lcr = 0;          // line control
    uint8_t mcr = 0;          // modem control (low 5 bits)
    uint8_t lsrErrors = 0;    // line status: the latched OE/PE/FE/BI bits (DR, THRE,
                              // TEMT and the FIFO error bit are computed)
    uint8_t msrDeltas = 0;    // modem status delta bits (low 4 bits of MSR)
    uint8_t scratch = 0;      // scratch register (16450 and later)
    uint8_t divisorLow = 0;   // divisor latch low byte
    uint8_t divisorHigh = 0;  // divisor latch high byte

    // Hidden: the external modem input pins (uart_msr kCts..kDcd positions).
    uint8_t modemInputs = 0;
    // Hidden: the MSR line bits as last seen, to compute deltas.
    uint8_t msrLines = 0;

    // Hidden: receive FIFO (the holding register when the FIFO is off: capacity 1).
    std::array<UartFifoEntry, kUartFifoSize> rxFifo{};
    uint8_t rxHead = 0;
    uint8_t rxCount = 0;
    uint8_t lastReceived = 0;  // hidden: an empty receive buffer reads its last byte again
    // Hidden: transmit FIFO (the holding register when the FIFO is off).
    std::array<uint8_t, kUartFifoSize> txFifo{};
    uint8_t txHead = 0;
    uint8_t txCount = 0;
    // Hidden: the transmit shift register and when its frame has been sent.
    uint8_t shiftRegister = 0;
    bool shifting = false;
    uint64_t shiftDoneNs = 0;

    // Hidden: a THRE interrupt waits. Set when the holding register (transmit
    // FIFO) becomes empty and when ETBEI is written 0->1 while it is empty;
    // cleared by an IIR read that reports it and by a THR write.
    bool thrEmptyPending = false;
    // Hidden: the FIFO's character time-out: when it fires, and whether it has.
    uint64_t timeoutAtNs = 0;
    bool timeoutPending = false;

    // Hidden: what the pins were last driven to, so changes are reported once.
    bool irqDriven = false;
    uint8_t pinsDriven = 0;
    bool breakDriven = false;

    // Statistics (not registers): frames sent and the line time they took.
    uint64_t framesSent = 0;
    uint64_t lineBusyNs = 0;
};

class UartModel {
public:
    explicit UartModel(UartVariant variant = UartVariant::k16550A, LinePacing pacing = LinePacing::kPaced,
                       UartOutputs* outputs = nullptr);

    void SetOutputs(UartOutputs* outputs) { outputs_ = outputs; }
    void SetPacing(LinePacing pacing) { chip_.pacing = pacing; }
    // Master reset: every register to its power-on value; pins driven afresh.
    void Reset(uint64_t nowNs);

    // The bus side: offset 0..7 from the base address.
    uint8_t Read(uint8_t offset, uint64_t nowNs);
    void Write(uint8_t offset, uint8_t value, uint64_t nowNs);

    // The line side.
    // A frame has been received completely at `nowNs`; overrun when there is
    // no room for it.
    void ReceiveFrame(uint8_t byte, uint8_t errors, uint64_t nowNs);
    // Whether a frame arriving now would find room (no overrun).
    bool ReceiverHasRoom() const;
    // External modem input pins, uart_msr kCts|kDsr|kRi|kDcd.
    void SetModemInputs(uint8_t lines, uint64_t nowNs);

    // Time passes: finish frames, fire the character time-out.
    void Service(uint64_t nowNs);
    // The next moment Service has something to do, or UINT64_MAX.
    uint64_t NextDeadlineNs() const;
    // Of those: when the frame on the line has been sent, and when the
    // receive FIFO's character time-out fires (UINT64_MAX: not pending).
    uint64_t NextTransmitDoneNs() const { return chip_.shifting ? chip_.shiftDoneNs : UINT64_MAX; }
    uint64_t NextReceiveTimeoutNs() const;

    // One character time on the line for the current divisor and format
    // (start + data + parity + stop bits at 115200/divisor baud), whatever the pacing.
    uint64_t CharacterTimeNs() const;
    uint16_t Divisor() const;
    uint32_t BaudRate() const;  // 115200 / divisor (divisor 0 counts as 65536)
    uint8_t LineControl() const { return chip_.lcr; }
    uint8_t ModemControlPins() const { return chip_.pinsDriven; }
    bool BreakOn() const { return chip_.breakDriven; }
    bool IrqLevel() const { return chip_.irqDriven; }
    bool FifoEnabled() const;
    uint8_t ReceiveTriggerLevel() const;
    bool TransmitterIdle() const { return !chip_.shifting && chip_.txCount == 0; }
    const UartChip& State() const { return chip_; }

private:
    // Register side effects.
    uint8_t ReadReceiveBuffer(uint64_t nowNs);
    void WriteTransmitHolding(uint8_t value, uint64_t nowNs);
    void WriteInterruptEnable(uint8_t value);
    void WriteFifoControl(uint8_t value);
    void WriteModemControl(uint8_t value);
    uint8_t ReadInterruptId();
    uint8_t ReadLineStatus();
    uint8_t ReadModemStatus();

    // Transmitter and receiver.
    uint8_t RxCapacity() const;
    uint8_t TxCapacity() const;
    void StartNextFrame(uint64_t startNs);
    void FinishFrames(uint64_t nowNs);
    void Advance(uint64_t nowNs);
    void StoreFrame(uint8_t byte, uint8_t errors, uint64_t nowNs);
    uint64_t PacedCharacterTimeNs() const;  // 0 when unpaced
    void ArmCharacterTimeout(uint64_t nowNs);
    void UpdateModemStatus();
    void ClearReceiveFifo();
    void ClearTransmitFifo();

    // Interrupts and pins: computing is separate from driving.
    uint8_t PendingCause() const;  // a uart_iir cause, or kNonePending
    uint8_t ComputeLineStatus() const;
    void DriveOutputs();

    UartChip chip_;
    UartOutputs* outputs_ = nullptr;
};

}  // namespace hostpc
