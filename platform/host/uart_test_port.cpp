/*
 * Puts a recorder at the far end of a real ComPort, so a test can play the caller and see what the
 * UART sends. Bytes from Send pass through the port's line queue, while ReceiveFrame goes straight
 * to the UART model. Output comes back through the recorder's callbacks, and most of the query
 * methods just read what those stored.
 */
#include "platform/host/uart_test_port.h"

#include "platform/host/fossil_service.h"
#include "platform/host/machine.h"
#include "platform/host/pic_model.h"
#include "platform/host/serial_line.h"

namespace hostpc::test {

// The far end of the line: records what the UART sends and its pins.
class UartTestPort::Recorder : public serial::LineTransport {
public:
    void Service(serial::ComPort&, uint64_t) override {}
    void Transmit(uint8_t byte, uint64_t atNs, bool) override { transmitted.push_back(TransmittedByte{byte, atNs}); }
    void ModemOutputsChanged(serial::ComPort&, uint8_t newPins) override {
        // Counts only the change from on to off: pins going from 03h to 02h add one drop, from 01h
        // to 03h none.
        if ((pins & uart_mcr::kDtr) && !(newPins & uart_mcr::kDtr)) ++dtrDrops;
        pins = newPins;
    }
    void BreakChanged(bool on) override {
        // A repeated "on" while the break already holds is not a new break.
        if (on && !breakOn) ++breaks;
        breakOn = on;
    }

    std::vector<TransmittedByte> transmitted;
    uint8_t pins = 0;
    bool breakOn = false;
    uint32_t dtrDrops = 0;
    uint32_t breaks = 0;
};

UartTestPort::UartTestPort(uint16_t base, uint8_t irq, const UartTestOptions& options) {
    AttachPics();
    auto recorder = std::make_unique<Recorder>();
    // The plain pointer is taken before the move below hands ownership to the port; it serves only
    // as long as the port keeps the recorder.
    recorder_ = recorder.get();
    port_ = std::make_unique<serial::ComPort>(base, irq, options.variant, options.pacing, std::move(recorder));
    port_->Attach(options.onBus);
    port_->SetModemInputs(options.connected ? uart_msr::kDcd | uart_msr::kDsr | uart_msr::kCts : 0);
    port_->Out(base + uart_register::kModemControl, options.modemControl);
    // The BBS's own set-up is not the program's business: start with no deltas pending.
    port_->In(base + uart_register::kModemStatus);
    // Drops count from here, so pin changes during set-up do not show in DtrDrops.
    recorder_->dtrDrops = 0;
    if (options.fossilPort >= 0) fossil::ServePort(static_cast<uint8_t>(options.fossilPort), port_.get());
}

// The destructor's body runs before port_ is destroyed, so the FOSSIL service is given a pointer
// that still refers to a live port.
UartTestPort::~UartTestPort() { fossil::WithdrawPort(port_.get()); }

void UartTestPort::Send(std::string_view bytes) {
    // All bytes are queued before the port is serviced once at the current time; SendPending tells
    // how many still wait.
    for (char c : bytes) port_->LineArrived(static_cast<uint8_t>(c));
    port_->Service(NowNs());
}

size_t UartTestPort::SendPending() const { return port_->LinePending(); }

void UartTestPort::ReceiveFrame(uint8_t byte, uint8_t errors) {
    // This bypasses the line queue, so a frame that finds no room in the receiver becomes an
    // overrun instead of waiting.
    port_->Model().ReceiveFrame(byte, errors, NowNs());
    NoteDeadline(port_->NextDeadlineNs());  // the FIFO's time-out
}

// A break arrives as a 00h byte whose error bits are 10h and 08h, together 18h.
void UartTestPort::ReceiveBreak() { ReceiveFrame(0, frame_error::kBreak | frame_error::kFraming); }

namespace {
uint8_t WithLine(uint8_t lines, uint8_t line, bool on) {
    // The other lines keep their state: B0h with DCD (80h) turned off gives 30h.
    return static_cast<uint8_t>(on ? (lines | line) : (lines & ~line));
}
}  // namespace

void UartTestPort::SetCts(bool on) { port_->SetModemInputs(WithLine(port_->ModemInputs(), uart_msr::kCts, on)); }
void UartTestPort::SetDsr(bool on) { port_->SetModemInputs(WithLine(port_->ModemInputs(), uart_msr::kDsr, on)); }
void UartTestPort::SetDcd(bool on) { port_->SetModemInputs(WithLine(port_->ModemInputs(), uart_msr::kDcd, on)); }
void UartTestPort::SetRi(bool on) { port_->SetModemInputs(WithLine(port_->ModemInputs(), uart_msr::kRi, on)); }

void UartTestPort::Hangup() {
    // Clears B0h, that is DCD, DSR and CTS together, and leaves RI alone: inputs of F0h become
    // 40h.
    port_->SetModemInputs(port_->ModemInputs() & static_cast<uint8_t>(~(uart_msr::kDcd | uart_msr::kDsr | uart_msr::kCts)));
}

void UartTestPort::Answer() {
    port_->SetModemInputs(port_->ModemInputs() | uart_msr::kDcd | uart_msr::kDsr | uart_msr::kCts);
}

const std::vector<TransmittedByte>& UartTestPort::Transmitted() const { return recorder_->transmitted; }

std::string UartTestPort::TransmittedText() const {
    std::string text;
    // Bytes are appended one by one, so a 00h stays in the text; the send times are left out.
    for (const TransmittedByte& b : recorder_->transmitted) text.push_back(static_cast<char>(b.value));
    return text;
}

// Only the bytes are forgotten; pins, break state and both counters carry on.
void UartTestPort::ClearTransmitted() { recorder_->transmitted.clear(); }

// The pins are those last reported to the line, not the register's bits: in loopback the UART
// holds them inactive whatever the program wrote.
bool UartTestPort::Dtr() const { return recorder_->pins & uart_mcr::kDtr; }
bool UartTestPort::Rts() const { return recorder_->pins & uart_mcr::kRts; }
bool UartTestPort::Out1() const { return recorder_->pins & uart_mcr::kOut1; }
bool UartTestPort::Out2() const { return recorder_->pins & uart_mcr::kOut2; }
bool UartTestPort::BreakOn() const { return recorder_->breakOn; }
bool UartTestPort::IrqLevel() const { return port_->Model().IrqLevel(); }
uint32_t UartTestPort::DtrDrops() const { return recorder_->dtrDrops; }
uint32_t UartTestPort::Breaks() const { return recorder_->breaks; }

UartModel& UartTestPort::Model() { return port_->Model(); }
serial::ComPort& UartTestPort::Port() { return *port_; }

}  // namespace hostpc::test
