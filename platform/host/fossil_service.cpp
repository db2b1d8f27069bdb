#include "platform/host/fossil_service.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>

#include "platform/host/machine.h"
#include "platform/host/serial_line.h"
#include "platform/host/uart_model.h"
#include "platform/host/virtual_pc.h"
#include "serial/fossil_interface.h"

namespace hostpc::fossil {

bool ParseOffer(std::string_view text, Offer& offer) {
    if (text == "off" || text == "0" || text == "no") offer = Offer::kOff;
    else if (text == "on" || text == "1" || text == "yes") offer = Offer::kBesideUart;
    else if (text == "only") offer = Offer::kOnly;
    else return false;
    return true;
}

namespace {

namespace fn = ::fossil::function;
namespace st = ::fossil::status;
namespace rc = ::fossil::rate_code;
namespace fl = ::fossil::flow;

constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;
constexpr uint16_t kHoldAt = kBufferSize * 3 / 4;   // the caller is held from here
constexpr uint16_t kReleaseBelow = kBufferSize / 4;  // and let go again below this
constexpr uint8_t kHighestFunction = fn::kDriverInfo;
constexpr uint8_t kDriverRevision = 1;
constexpr uint32_t kFirstRate = 115200;
constexpr uint32_t kDivisorBase = 115200;
constexpr uint8_t kLcr8N1 = 0x03;
constexpr uint8_t kFifoOn = uart_fcr::kEnable;
constexpr uint64_t kWaitStepNs = 55000000;  // a BIOS tick: waits look again at least this often
constexpr uint8_t kTimerInterrupt = 0x1C;
constexpr uint8_t kTicksPerSecond = 18;
constexpr uint16_t kMsPerTick = 55;

// One FOSSIL port: the driver's buffers and flow state over one UART.
class FossilPort : public serial::ResidentDriver {
public:
    explicit FossilPort(serial::ComPort& port) : port_(port) { port_.SetResidentDriver(this); }
    ~FossilPort() override { port_.SetResidentDriver(nullptr); }
    FossilPort(const FossilPort&) = delete;
    FossilPort& operator=(const FossilPort&) = delete;

    serial::ComPort& Port() { return port_; }
    bool Active() const { return active_; }

    // The resident driver's work: every byte the UART holds into the input
    // buffer, and the transmitter kept fed from the output buffer.
    // Until a program initialises the port (and after it has let go, once
    // what it queued has gone) the UART is left alone: its registers are
    // then the program's, and reading them would take its line errors.
    void Serve(uint64_t) override {
        if (!active_ && out_.empty() && flowByte_ == 0) return;
        if (active_) Receive();
        Send();
    }

    void Initialise(pc::BiosRegisters& r) {
        if (!everInitialised_) {
            SetLine(kFirstRate, kLcr8N1);
            everInitialised_ = true;
        }
        Write(uart_register::kInterruptEnable, 0);  // worked from here, never by interrupt
        Write(uart_register::kFifoControl, kFifoOn);
        Write(uart_register::kModemControl, static_cast<uint8_t>(Read(uart_register::kModemControl) | uart_mcr::kDtr));
        active_ = true;
        Serve(0);
        r.ax = ::fossil::kSignature;
        r.setBl(kHighestFunction);
        r.setBh(::fossil::kRevision);
    }

    void Deinitialise() { active_ = false; }  // what is queued still goes out; DTR stays

    void SetRate(uint8_t al) {
        uint8_t lcr = static_cast<uint8_t>(al & (rc::kDataBitsMask | rc::kTwoStopBits));
        if ((al & rc::kParityMask) == rc::kParityOdd) lcr |= uart_lcr::kParityEnable;
        if ((al & rc::kParityMask) == rc::kParityEven) lcr |= uart_lcr::kParityEnable | uart_lcr::kEvenParity;
        SetLine(static_cast<uint32_t>(rc::kRates[al >> rc::kShift]), lcr);
    }

    uint16_t Status() {
        Serve(0);
        uint16_t status = static_cast<uint16_t>(st::kAlwaysSet | (Read(uart_register::kModemStatus) & st::kModemLineBits));
        if (!in_.empty()) status |= st::kInputWaiting;
        if (overrun_) status |= st::kInputOverrun;
        overrun_ = false;  // told once
        if (out_.size() < kBufferSize) status |= st::kOutputRoom;
        if (out_.empty() && port_.Model().TransmitterIdle()) status |= st::kOutputEmpty;
        return status;
    }

    bool Queue(uint8_t byte) {
        if (out_.size() >= kBufferSize) return false;
        out_.push_back(byte);
        return true;
    }
    size_t OutputRoom() const { return kBufferSize - out_.size(); }
    bool OutputGone() const { return out_.empty() && port_.Model().TransmitterIdle(); }
    bool Carrier() { return (Read(uart_register::kModemStatus) & uart_msr::kDcd) != 0; }

    int Peek() const { return in_.empty() ? -1 : in_.front(); }
    size_t Take(uint8_t* to, size_t most) {
        const size_t n = std::min(most, in_.size());
        for (size_t i = 0; i < n; ++i) {
            to[i] = in_.front();
            in_.pop_front();
        }
        UpdateCallerHold();
        return n;
    }
    bool InputEmpty() const { return in_.empty(); }

    void PurgeOutput() { out_.clear(); }
    void PurgeInput() {
        in_.clear();
        overrun_ = false;
        UpdateCallerHold();
    }

    void SetDtr(bool on) {
        const uint8_t mcr = Read(uart_register::kModemControl);
        Write(uart_register::kModemControl, static_cast<uint8_t>(on ? (mcr | uart_mcr::kDtr) : (mcr & ~uart_mcr::kDtr)));
    }

    void SetBreak(bool on) {
        const uint8_t lcr = Read(uart_register::kLineControl);
        Write(uart_register::kLineControl, static_cast<uint8_t>(on ? (lcr | uart_lcr::kBreak) : (lcr & ~uart_lcr::kBreak)));
    }

    void SetFlow(uint8_t al) {
        flow_ = static_cast<uint8_t>(al & (fl::kObeyXonXoff | fl::kCtsRts | fl::kPaceXonXoff));
        if (!(flow_ & fl::kObeyXonXoff)) sendHeldByXoff_ = false;
        UpdateCallerHold();
        Serve(0);
    }

    // Function 1Bh's record.
    void Info(uint8_t* record) const {
        auto word = [record](uint16_t offset, uint16_t value) {
            record[offset] = static_cast<uint8_t>(value);
            record[offset + 1] = static_cast<uint8_t>(value >> 8);
        };
        namespace in = ::fossil::info;
        word(in::kStructureSize, in::kSize);
        record[in::kInterfaceRevision] = ::fossil::kRevision;
        record[in::kDriverRevision] = kDriverRevision;
        word(in::kIdent, kIdentOffset);
        word(in::kIdent + 2, kIdentSegment);
        word(in::kInputSize, kBufferSize);
        word(in::kInputFree, static_cast<uint16_t>(kBufferSize - in_.size()));
        word(in::kOutputSize, kBufferSize);
        word(in::kOutputFree, static_cast<uint16_t>(kBufferSize - out_.size()));
        record[in::kScreenWidth] = 80;
        record[in::kScreenHeight] = 25;
        record[in::kRateCode] = RateByte();
    }

private:
    uint8_t Read(uint8_t offset) { return port_.In(static_cast<uint16_t>(port_.Base() + offset)); }
    void Write(uint8_t offset, uint8_t value) { port_.Out(static_cast<uint16_t>(port_.Base() + offset), value); }

    void SetLine(uint32_t rate, uint8_t lineControl) {
        const uint16_t divisor = static_cast<uint16_t>(kDivisorBase / rate);
        Write(uart_register::kLineControl, uart_lcr::kDivisorLatch);
        Write(uart_register::kData, static_cast<uint8_t>(divisor));
        Write(uart_register::kInterruptEnable, static_cast<uint8_t>(divisor >> 8));
        Write(uart_register::kLineControl, lineControl);
    }

    // Function 00h's form of the line in use; FFh for a rate it has no code for.
    uint8_t RateByte() const {
        const uint8_t lcr = port_.Model().LineControl();
        const uint8_t parity = !(lcr & uart_lcr::kParityEnable) ? 0 : (lcr & uart_lcr::kEvenParity) ? 2 : 1;
        const uint8_t dataBits = static_cast<uint8_t>((lcr & rc::kDataBitsMask) + 5);
        const uint8_t stopBits = (lcr & rc::kTwoStopBits) ? 2 : 1;
        return rc::InfoByte(static_cast<int32_t>(port_.Model().BaudRate()), parity, dataBits, stopBits);
    }

    void Receive() {
        // With the buffer full the bytes wait in the UART (and overrun it,
        // on a paced line, as they would a real one): the overrun is seen.
        for (;;) {
            const uint8_t lsr = Read(uart_register::kLineStatus);
            if (lsr & uart_lsr::kOverrun) overrun_ = true;
            if (!(lsr & uart_lsr::kDataReady) || in_.size() >= kBufferSize) break;
            const uint8_t byte = Read(uart_register::kData);
            if (flow_ & fl::kObeyXonXoff) {
                if (byte == kXoff) {
                    sendHeldByXoff_ = true;
                    continue;
                }
                if (byte == kXon) {
                    sendHeldByXoff_ = false;
                    continue;
                }
            }
            in_.push_back(byte);
        }
        UpdateCallerHold();
    }

    // Holds the caller at three quarters full and lets go below a quarter.
    void UpdateCallerHold() {
        const size_t waiting = in_.size();
        const bool pace = (flow_ & fl::kPaceXonXoff) != 0;
        if (pace && !callerHeldByXoff_ && waiting >= kHoldAt) {
            callerHeldByXoff_ = true;
            flowByte_ = kXoff;
        } else if (callerHeldByXoff_ && (!pace || waiting < kReleaseBelow)) {
            callerHeldByXoff_ = false;
            flowByte_ = kXon;
        }
        const bool rtsFlow = (flow_ & fl::kCtsRts) != 0;
        const uint8_t mcr = Read(uart_register::kModemControl);
        if (rtsFlow && !callerHeldByRts_ && waiting >= kHoldAt) {
            callerHeldByRts_ = true;
            Write(uart_register::kModemControl, static_cast<uint8_t>(mcr & ~uart_mcr::kRts));
        } else if (callerHeldByRts_ && (!rtsFlow || waiting < kReleaseBelow)) {
            callerHeldByRts_ = false;
            Write(uart_register::kModemControl, static_cast<uint8_t>(mcr | uart_mcr::kRts));
        }
    }

    void Send() {
        if (!(Read(uart_register::kLineStatus) & uart_lsr::kTransmitHoldingEmpty)) return;
        int room = port_.Model().FifoEnabled() ? kUartFifoSize : 1;
        if (flowByte_ != 0) {  // ahead of the queued output
            Write(uart_register::kData, flowByte_);
            flowByte_ = 0;
            --room;
        }
        if (sendHeldByXoff_) return;
        if ((flow_ & fl::kCtsRts) && !(Read(uart_register::kModemStatus) & uart_msr::kCts)) return;
        for (; room > 0 && !out_.empty(); --room) {
            Write(uart_register::kData, out_.front());
            out_.pop_front();
        }
    }

    serial::ComPort& port_;
    bool active_ = false;
    bool everInitialised_ = false;
    std::deque<uint8_t> in_;
    std::deque<uint8_t> out_;
    bool overrun_ = false;          // input was lost since the last status
    uint8_t flow_ = 0;              // function 0Fh's bits
    bool sendHeldByXoff_ = false;   // the caller sent XOFF
    bool callerHeldByXoff_ = false; // XOFF sent, XON owed
    bool callerHeldByRts_ = false;  // RTS dropped
    uint8_t flowByte_ = 0;          // XON or XOFF to send next, 0 none
};

std::array<std::unique_ptr<FossilPort>, kPortCount> gPorts;

FossilPort* PortFor(uint16_t dx) { return dx < kPortCount ? gPorts[dx].get() : nullptr; }

// Lets the machine run a while (a caller's byte, a frame sent, a BIOS tick)
// inside a function that waits.
void WaitForChange() { Halt(NowNs() + kWaitStepNs); }

}  // namespace

void ServePort(uint8_t number, serial::ComPort* port) {
    if (number >= kPortCount) return;
    gPorts[number].reset();
    if (port) gPorts[number] = std::make_unique<FossilPort>(*port);
}

void WithdrawPort(serial::ComPort* port) {
    for (auto& served : gPorts)
        if (served && &served->Port() == port) served.reset();
}

void Reset() {
    for (auto& served : gPorts) served.reset();
}

bool Offered() {
    for (const auto& served : gPorts)
        if (served) return true;
    return false;
}

bool IdentByte(uint16_t offset, uint8_t& byte) {
    const size_t length = std::strlen(kIdent);
    if (offset < kIdentOffset || offset > kIdentOffset + length) return false;
    byte = offset == kIdentOffset + length ? 0 : static_cast<uint8_t>(kIdent[offset - kIdentOffset]);
    return true;
}

void Service(pc::BiosRegisters& r) {
    FossilPort* port = PortFor(r.dx);
    if (!port) return;  // no FOSSIL for that port: nothing answers
    const uint8_t function = r.ah();
    if (function == fn::kInitialise) {
        port->Initialise(r);
        return;
    }
    if (!port->Active()) return;  // a port the program has not initialised answers nothing
    switch (function) {
    case fn::kSetRate:
        port->SetRate(r.al());
        r.ax = port->Status();
        break;
    case fn::kSendWait:
        while (!port->Queue(r.al())) WaitForChange();
        port->Serve(0);
        r.ax = port->Status();
        break;
    case fn::kReceiveWait: {
        while (port->InputEmpty()) {
            WaitForChange();
            port->Serve(0);
        }
        uint8_t byte = 0;
        port->Take(&byte, 1);
        r.ax = byte;
        break;
    }
    case fn::kStatus:
        r.ax = port->Status();
        break;
    case fn::kDeinitialise:
        port->Deinitialise();
        break;
    case fn::kSetDtr:
        port->SetDtr(r.al() != 0);
        break;
    case fn::kTimerInfo:
        r.ax = static_cast<uint16_t>((kTicksPerSecond << 8) | kTimerInterrupt);
        r.dx = kMsPerTick;
        break;
    case fn::kFlushOutput:
        // Until the output has gone, or nobody is there to take it.
        while (!port->OutputGone() && port->Carrier()) WaitForChange();
        break;
    case fn::kPurgeOutput:
        port->PurgeOutput();
        break;
    case fn::kPurgeInput:
        port->PurgeInput();
        break;
    case fn::kSendNoWait:
        r.ax = port->Queue(r.al()) ? 1 : 0;
        port->Serve(0);
        break;
    case fn::kPeek: {
        port->Serve(0);
        const int next = port->Peek();
        r.ax = next < 0 ? 0xFFFF : static_cast<uint16_t>(next);
        break;
    }
    case fn::kFlowControl:
        port->SetFlow(r.al());
        break;
    case fn::kCtrlCCheck:
        r.ax = 0;  // no Ctrl-C or Ctrl-K seen: the service does not look for them
        break;
    case fn::kWatchdog:
        break;  // the virtual PC never reboots
    case fn::kReadBlock: {
        port->Serve(0);
        const size_t n = r.buffer ? port->Take(static_cast<uint8_t*>(r.buffer), r.cx) : 0;
        r.ax = static_cast<uint16_t>(n);
        break;
    }
    case fn::kWriteBlock: {
        const uint8_t* from = static_cast<const uint8_t*>(r.buffer);
        const size_t n = from ? std::min<size_t>(r.cx, port->OutputRoom()) : 0;
        for (size_t i = 0; i < n; ++i) port->Queue(from[i]);
        port->Serve(0);
        r.ax = static_cast<uint16_t>(n);
        break;
    }
    case fn::kBreak:
        port->SetBreak(r.al() != 0);
        break;
    case fn::kDriverInfo: {
        uint8_t record[::fossil::info::kSize] = {};
        port->Info(record);
        const uint16_t n = r.buffer ? std::min<uint16_t>(r.cx, ::fossil::info::kSize) : 0;
        if (n) std::memcpy(r.buffer, record, n);
        r.ax = n;
        break;
    }
    default:
        break;  // not offered: the registers stay as they were
    }
}

}  // namespace hostpc::fossil
