#include "platform/host/serial_line.h"

#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/fossil_service.h"
#include "platform/host/pic_model.h"
#include "platform/host/serial_line_backends.h"
#include "platform/host/serial_line_schedule.h"
#include "platform/platform.h"

namespace hostpc::serial {

namespace {

// ---------------------------------------------------------------------------
// Registry of the attached COM ports and the IRQ lines they share.

// Plain pointers: nothing here runs at static destruction, when the machine
// may already be gone (FinishAtExit has finished the lines by then).
std::array<ComPort*, 4> gPorts{};
std::array<uint8_t, 16> gIrqHigh{};  // ports driving each IRQ line high
bool gExitHookInstalled = false;

void FinishAtExit() {
    for (ComPort* port : gPorts)
        if (port) port->Finish();
}

}  // namespace

// ---------------------------------------------------------------------------
// Parsing

bool ParseLineSpec(std::string_view text, LineSpec& spec, std::string& error) {
    spec = LineSpec{};
    std::string value(text);
    // Options after commas.
    std::string options;
    const size_t comma = value.find(',');
    if (comma != std::string::npos) {
        options = value.substr(comma + 1);
        value.resize(comma);
    }
    while (!options.empty()) {
        const size_t next = options.find(',');
        const std::string option = options.substr(0, next);
        options = next == std::string::npos ? "" : options.substr(next + 1);
        if (option == "telnet") {
            spec.telnet = true;
        } else {
            error = "unknown option \"" + option + "\"";
            return false;
        }
    }
    auto hostAndPort = [&](const std::string& rest) {
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos || colon + 1 >= rest.size()) return false;
        spec.host = rest.substr(0, colon);
        spec.port = rest.substr(colon + 1);
        return spec.port.find_first_not_of("0123456789") == std::string::npos && spec.port.size() <= 5 &&
               std::stoul(spec.port) <= 65535;
    };
    if (value.empty() || value == "none") {
        spec.kind = LineKind::kNone;
    } else if (value.rfind("listen:", 0) == 0) {
        spec.kind = LineKind::kListen;
        if (!hostAndPort(value.substr(7))) {
            error = "expected listen:ADDRESS:PORT";
            return false;
        }
    } else if (value.rfind("connect:", 0) == 0) {
        spec.kind = LineKind::kConnect;
        if (!hostAndPort(value.substr(8)) || spec.host.empty()) {
            error = "expected connect:HOST:PORT";
            return false;
        }
    } else if (value.rfind("fd:", 0) == 0) {
        spec.kind = LineKind::kDescriptor;
        const std::string number = value.substr(3);
        if (number.empty() || number.size() > 6 || number.find_first_not_of("0123456789") != std::string::npos) {
            error = "expected fd:NUMBER";
            return false;
        }
        spec.fd = std::stoi(number);
    } else if (value == "pty") {
        spec.kind = LineKind::kPty;
    } else if (value.rfind("/dev/", 0) == 0) {
        spec.kind = LineKind::kDevice;
        spec.path = value;
    } else {
        error = "expected none, listen:ADDRESS:PORT, connect:HOST:PORT, fd:N, pty or a /dev/ path";
        return false;
    }
    if (spec.telnet && spec.kind != LineKind::kListen && spec.kind != LineKind::kConnect &&
        spec.kind != LineKind::kDescriptor) {
        error = "telnet works only on a TCP line";
        return false;
    }
    return true;
}

bool ParseUartVariant(std::string_view text, UartVariant& variant) {
    if (text == "8250") variant = UartVariant::k8250;
    else if (text == "16450") variant = UartVariant::k16450;
    else if (text == "16550") variant = UartVariant::k16550;
    else if (text == "16550A" || text == "16550a") variant = UartVariant::k16550A;
    else return false;
    return true;
}

std::unique_ptr<LineTransport> OpenTransport(const LineSpec& spec, uint8_t comNumber, std::string& error) {
    switch (spec.kind) {
    case LineKind::kNone:
        break;
    case LineKind::kListen:
    case LineKind::kConnect:
        return OpenSocketLine(spec, comNumber, error);
    case LineKind::kDescriptor:
        return OpenDescriptorLine(spec, comNumber, error);
    case LineKind::kPty:
        return OpenPtyLine(spec, comNumber, error);
    case LineKind::kDevice:
        return OpenDeviceLine(spec, comNumber, error);
    }
    error = "no line";
    return nullptr;
}

// ---------------------------------------------------------------------------
// ComPort

ComPort::ComPort(uint16_t base, uint8_t irq, UartVariant variant, LinePacing pacing,
                 std::unique_ptr<LineTransport> transport)
    : base_(base), irq_(irq), pacing_(pacing), model_(variant, pacing, nullptr), transport_(std::move(transport)) {
    model_.SetOutputs(this);
}

ComPort::~ComPort() {
    Detach();
    model_.SetOutputs(nullptr);
}

void ComPort::Attach(bool onBus) {
    // A paced line needs its transmit interrupt within one character time
    // (87 us at 115200 baud): the default 50 us of timer slack on every
    // sleep would eat most of that.
    if (pacing_ == LinePacing::kPaced) prctl(PR_SET_TIMERSLACK, 1UL);
    onBus_ = onBus;
    if (onBus_) MapIo(base_, uart_register::kCount, this);
    AddPollable(this);
    attached_ = true;
    if (model_.IrqLevel()) IrqChanged(true);
}

void ComPort::SetResidentDriver(ResidentDriver* driver) {
    resident_ = driver;
    residentDue_ = driver != nullptr;
    if (driver) NoteDeadline(0);
}

void ComPort::Detach() {
    if (!attached_) return;
    if (onBus_) UnmapIo(this);
    RemovePollable(this);
    if (model_.IrqLevel()) IrqChanged(false);
    attached_ = false;
}

void ComPort::Finish() {
    // Bytes the UART still holds go out as the hardware would send them.
    model_.Service(UINT64_MAX - 1);
    if (transport_) transport_->FinishLine();
}

void ComPort::LineArrived(uint8_t byte, uint8_t errors) {
    if (resident_ && pacing_ == LinePacing::kUnpaced) residentDue_ = true;  // nobody reads the UART but it
    if (lineInput_.empty() && pacing_ == LinePacing::kPaced) {
        const uint64_t now = NowNs();
        nextFrameNs_ = std::max(lineFreeNs_, now) + model_.CharacterTimeNs();
        NoteDeadline(nextFrameNs_);
    } else if (pacing_ == LinePacing::kUnpaced) {
        NoteDeadline(0);  // the receiver takes it as soon as it has room
    }
    lineInput_.push_back(UartFifoEntry{byte, errors});
}

void ComPort::SetModemInputs(uint8_t lines) {
    model_.SetModemInputs(lines, NowNs());
    if (resident_) residentDue_ = true;  // a carrier or CTS change it must see
    NoteDeadline(NextDeadlineNs());
}

void ComPort::FeedReceiver(uint64_t nowNs) {
    if (pacing_ == LinePacing::kPaced) {
        while (!lineInput_.empty() && nextFrameNs_ <= nowNs) {
            const UartFifoEntry frame = lineInput_.front();
            lineInput_.pop_front();
            model_.ReceiveFrame(frame.byte, frame.errors, nextFrameNs_);
            lineFreeNs_ = nextFrameNs_;
            if (!lineInput_.empty()) nextFrameNs_ = lineFreeNs_ + model_.CharacterTimeNs();
        }
        return;
    }
    while (!lineInput_.empty() && model_.ReceiverHasRoom()) {
        const UartFifoEntry frame = lineInput_.front();
        lineInput_.pop_front();
        model_.ReceiveFrame(frame.byte, frame.errors, nowNs);
    }
}

void ComPort::ReportLineSettings() {
    if (!transport_) return;
    const uint32_t baud = model_.BaudRate();
    const uint8_t format = model_.LineControl() & static_cast<uint8_t>(~(uart_lcr::kDivisorLatch | uart_lcr::kBreak));
    if (baud == reportedBaud_ && format == reportedLineControl_) return;
    // Not while the divisor is being programmed.
    if (model_.LineControl() & uart_lcr::kDivisorLatch) return;
    reportedBaud_ = baud;
    reportedLineControl_ = format;
    transport_->LineSettingsChanged(baud, format);
}

uint8_t ComPort::In(uint16_t port) {
    const uint64_t now = RecentNowNs();
    const uint8_t offset = static_cast<uint8_t>(port - base_);
    const uint8_t value = model_.Read(offset, now);
    if (offset == uart_register::kData && pacing_ == LinePacing::kUnpaced) FeedReceiver(now);
    // A read may restart the time-out (output the frames it finished tells
    // its own deadline).
    NoteDeadline(model_.NextDeadlineNs());
    return value;
}

void ComPort::Out(uint16_t port, uint8_t value) {
    const uint8_t offset = static_cast<uint8_t>(port - base_);
    model_.Write(offset, value, RecentNowNs());
    if (offset <= uart_register::kLineControl) ReportLineSettings();
    // A byte for the transmitter puts a frame on the line.
    NoteDeadline(model_.NextDeadlineNs());
}

void ComPort::Service(uint64_t nowNs) {
    // Between its deadlines the UART has nothing to do by itself.
    if (nowNs >= model_.NextDeadlineNs()) model_.Service(nowNs);
    FeedReceiver(nowNs);
    if (transport_) transport_->Service(*this, nowNs);
    FeedReceiver(nowNs);
    if (resident_) {
        residentDue_ = false;
        resident_->Serve(nowNs);
    }
}

uint64_t ComPort::NextDeadlineNs() {
    if (resident_ && residentDue_) return 0;
    uint64_t next = model_.NextDeadlineNs();
    if (!lineInput_.empty() && pacing_ == LinePacing::kPaced) next = std::min(next, nextFrameNs_);
    if (transport_) next = std::min(next, transport_->NextDeadlineNs());
    return next;
}

uint64_t ComPort::NextWakeNs() {
    if (!transport_) return NextDeadlineNs();
    // What the program notices at once: a byte from the caller entering the
    // receiver, the receive FIFO's time-out; and what the transport must do
    // on time.
    uint64_t wake = model_.NextReceiveTimeoutNs();
    if (!lineInput_.empty() && pacing_ == LinePacing::kPaced) wake = std::min(wake, nextFrameNs_);
    wake = std::min(wake, transport_->NextWakeNs());
    // A frame's end matters in real time only as far as it makes its byte
    // leave sooner: after a quiet spell at once, while output flows at the
    // transport's next write. The frames between are served, each at its
    // time, when the machine wakes.
    const uint64_t sent = model_.NextTransmitDoneNs();
    if (sent != UINT64_MAX) wake = std::min(wake, std::max(sent, transport_->NextWriteNs(StartedAfterSilence(sent))));
    return wake;
}

int ComPort::WakeFd() { return transport_ ? transport_->WakeFd() : -1; }
bool ComPort::WakeOnReadable() { return transport_ && transport_->WakeOnReadable(); }
bool ComPort::WakeOnWritable() { return transport_ && transport_->WakeOnWritable(); }

void ComPort::DescriptorReady(short revents) {
    if (transport_) transport_->DescriptorReady(revents);
}

void ComPort::IrqChanged(bool level) {
    if (irq_ >= gIrqHigh.size()) return;
    if (level == irqHigh_) return;
    irqHigh_ = level;
    if (level)
        ++gIrqHigh[irq_];
    else if (gIrqHigh[irq_] > 0)
        --gIrqHigh[irq_];
    // Ports sharing a line: it is high while any of them drives it.
    Pics().SetIrqLevel(irq_, gIrqHigh[irq_] > 0);
}

bool ComPort::StartedAfterSilence(uint64_t frameEndNs) const {
    if (pacing_ != LinePacing::kPaced) return false;  // unpaced frames take no time: there is no silence
    const uint64_t characterNs = model_.CharacterTimeNs();
    return frameEndNs >= lastSentNs_ + 2 * characterNs || lastSentNs_ == 0;
}

void ComPort::Transmitted(uint8_t byte, uint64_t atNs) {
    const bool afterSilence = StartedAfterSilence(atNs);
    lastSentNs_ = atNs;
    if (transport_) transport_->Transmit(byte, atNs, afterSilence);
}

void ComPort::ModemOutputsChanged(uint8_t pins) {
    if (transport_) transport_->ModemOutputsChanged(*this, pins);
}

void ComPort::BreakChanged(bool on) {
    if (transport_) transport_->BreakChanged(on);
}

// ---------------------------------------------------------------------------
// Set-up

bool AttachComPort(uint8_t comNumber, const LineSpec& spec, UartVariant variant, LinePacing pacing,
                   std::string& error, bool onBus) {
    if (comNumber < 1 || comNumber > 4) {
        error = "no such port";
        return false;
    }
    ComPort*& slot = gPorts[comNumber - 1];
    fossil::WithdrawPort(slot);
    delete slot;
    slot = nullptr;
    if (spec.kind == LineKind::kNone) return true;
    const ComPlace place = kComPlaces[comNumber - 1];
    std::unique_ptr<LineTransport> transport = OpenTransport(spec, comNumber, error);
    const bool opened = transport != nullptr;
    // A line that cannot be had still leaves the UART there, with no carrier.
    slot = new ComPort(place.base, place.irq, variant, pacing, std::move(transport));
    slot->Attach(onBus);
    // The modem control lines as the BBS left them: DTR, RTS and OUT2 on.
    slot->Out(place.base + uart_register::kModemControl, uart_mcr::kDtr | uart_mcr::kRts | uart_mcr::kOut2);
    if (!opened) slot->SetModemInputs(0);
    if (!gExitHookInstalled) {
        gExitHookInstalled = true;
        std::atexit(FinishAtExit);
    }
    return opened;
}

bool AttachComPortsFromSettings() {
    bool ok = true;
    AttachPics();
    // The program ends through its exit steps (and _exit): the lines are
    // finished by the first step added, so it runs after the program's own.
    pc::AddExitStep(FinishAtExit);
    UartVariant variant = UartVariant::k16550A;
    if (const char* text = std::getenv("HOSTPC_UART"); text && *text) {
        if (!ParseUartVariant(text, variant)) {
            std::fprintf(stderr, "HOSTPC_UART: expected 8250, 16450, 16550 or 16550A, not \"%s\"\n", text);
            ok = false;
        }
    }
    LinePacing pacing = LinePacing::kPaced;
    if (const char* text = std::getenv("HOSTPC_LINE_PACING"); text && *text) {
        const std::string value(text);
        if (value == "off" || value == "0" || value == "no")
            pacing = LinePacing::kUnpaced;
        else if (value != "on" && value != "1" && value != "yes") {
            std::fprintf(stderr, "HOSTPC_LINE_PACING: expected on or off, not \"%s\"\n", text);
            ok = false;
        }
    }
    if (const char* text = std::getenv("HOSTPC_LINE_STALL"); text && *text) {
        char* end = nullptr;
        const unsigned long seconds = std::strtoul(text, &end, 10);
        if (*end == '\0' && text[0] != '-' && seconds >= 1 && seconds <= 86400)
            SetOutputStallLimitNs(seconds * 1000000000ull);
        else {
            std::fprintf(stderr, "HOSTPC_LINE_STALL: expected seconds from 1 to 86400, not \"%s\"\n", text);
            ok = false;
        }
    }
    fossil::Offer offer = fossil::Offer::kOff;
    if (const char* text = std::getenv("HOSTPC_FOSSIL"); text && *text) {
        if (!fossil::ParseOffer(text, offer)) {
            std::fprintf(stderr, "HOSTPC_FOSSIL: expected off, on or only, not \"%s\"\n", text);
            ok = false;
        }
    }
    for (uint8_t n = 1; n <= 4; ++n) {
        const std::string name = "HOSTPC_COM" + std::to_string(n);
        const char* text = std::getenv(name.c_str());
        LineSpec spec;
        std::string error;
        if (text && !ParseLineSpec(text, spec, error)) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
            ok = false;
            continue;
        }
        if (!AttachComPort(n, spec, variant, pacing, error, offer != fossil::Offer::kOnly)) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
            ok = false;
        }
        if (offer != fossil::Offer::kOff && GetComPort(n)) fossil::ServePort(static_cast<uint8_t>(n - 1), GetComPort(n));
    }
    return ok;
}

void DetachComPorts() {
    for (ComPort*& port : gPorts) {
        fossil::WithdrawPort(port);
        delete port;
        port = nullptr;
    }
}

ComPort* GetComPort(uint8_t comNumber) {
    if (comNumber < 1 || comNumber > 4) return nullptr;
    return gPorts[comNumber - 1];
}

}  // namespace hostpc::serial
