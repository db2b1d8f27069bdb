#include "platform/host/serial_line_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/host/machine.h"

namespace hostpc::serial {

StreamLine::StreamLine(const Options& options) : o_(options), connected_(options.fd >= 0) {
    if (connected_ && o_.telnet) {
        telnet_ = std::make_unique<TelnetCodec>(static_cast<TelnetCodec::Peer&>(*this), o_.telnetServer);
        if (!telnet_->Ok()) telnet_.reset();
    }
}

StreamLine::~StreamLine() { FinishLine(); }

void StreamLine::Service(ComPort& port, uint64_t nowNs) {
    (void)nowNs;
    if (!announced_) {
        announced_ = true;
        port.SetModemInputs(connected_ ? kCarrierLines : 0);
    }
    if (!connected_) return;
    const uint64_t real = ScheduleRealNs(nowNs);
    if (io_.WriteDue(nowNs, real, outBuffer_.size())) {
        Flush();
        io_.NoteWritten(outBuffer_.empty(), nowNs, real);
    }
    if (connected_ && io_.ReadDue(nowNs, real) && port.LinePending() < kLineBacklog) {
        io_.NoteRead(nowNs, real);
        Read(port);
    }
}

void StreamLine::Transmit(uint8_t byte, uint64_t atNs) {
    if (!connected_) return;
    if (telnet_)
        telnet_->SendData(byte);
    else
        outBuffer_.push_back(static_cast<char>(byte));
    io_.NoteOutput(atNs, ScheduleRealNs(NowNs()));
}

uint64_t StreamLine::NextDeadlineNs() { return connected_ ? io_.DeadlineNs() : UINT64_MAX; }

void StreamLine::ModemOutputsChanged(ComPort& port, uint8_t pins) {
    const bool dtrDropped = (lastPins_ & uart_mcr::kDtr) && !(pins & uart_mcr::kDtr);
    lastPins_ = pins;
    if (dtrDropped && connected_) Hangup(port);
}

void StreamLine::BreakChanged(bool on) {
    if (on && telnet_ && connected_) telnet_->SendBreak();
}

int StreamLine::WakeFd() { return connected_ ? o_.fd : -1; }
bool StreamLine::WakeOnWritable() { return connected_ && io_.Blocked(); }

void StreamLine::TelnetData(uint8_t byte) {
    if (receiving_) receiving_->LineArrived(byte);
}

void StreamLine::TelnetBreak() {
    if (receiving_) receiving_->LineArrived(0, frame_error::kBreak | frame_error::kFraming);
}

void StreamLine::TelnetSend(const char* bytes, size_t size) {
    outBuffer_.append(bytes, size);
    io_.NoteOutput(NowNs(), ScheduleRealNs(NowNs()));
}

void StreamLine::Read(ComPort& port) {
    std::array<char, 2048> buffer{};
    for (int round = 0; round < 4 && connected_ && port.LinePending() < kLineBacklog; ++round) {
        ssize_t n = o_.isSocket ? recv(o_.fd, buffer.data(), buffer.size(), MSG_DONTWAIT)
                                : read(o_.fd, buffer.data(), buffer.size());
        if (n > 0) {
            if (telnet_) {
                receiving_ = &port;
                const bool ok = telnet_->Receive(buffer.data(), static_cast<size_t>(n));
                receiving_ = nullptr;
                if (!ok) {
                    Disconnect(port);
                    return;
                }
            } else {
                for (ssize_t i = 0; i < n; ++i) port.LineArrived(static_cast<uint8_t>(buffer[i]));
            }
            if (static_cast<size_t>(n) < buffer.size()) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // End of stream, a reset, or a pty whose other side was closed (EIO).
        Disconnect(port);
        return;
    }
}

void StreamLine::Flush() {
    while (!outBuffer_.empty() && connected_) {
        ssize_t n = o_.isSocket ? send(o_.fd, outBuffer_.data(), outBuffer_.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                : write(o_.fd, outBuffer_.data(), outBuffer_.size());
        if (n > 0) {
            outBuffer_.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // The far side is gone; the read side notices and drops the carrier.
        outBuffer_.clear();
        return;
    }
}

void StreamLine::Disconnect(ComPort& port) {
    connected_ = false;
    outBuffer_.clear();
    port.SetModemInputs(0);
    RestoreDescriptor();
    if (o_.ownsFd && o_.fd >= 0) close(o_.fd);
    if (o_.ownsFd) o_.fd = -1;
}

void StreamLine::Hangup(ComPort& port) {
    Flush();
    if (o_.isSocket) shutdown(o_.fd, SHUT_RDWR);
    connected_ = false;
    outBuffer_.clear();
    RestoreDescriptor();
    if (o_.fd >= 0) close(o_.fd);
    o_.fd = -1;
    port.SetModemInputs(0);
}

void StreamLine::FinishLine() {
    if (connected_ && !outBuffer_.empty()) WriteAllBounded(o_.fd, o_.isSocket, outBuffer_, kFinishTimeoutMs);
    outBuffer_.clear();
    if (connected_) BeforeFinishClose();
    RestoreDescriptor();
    if (o_.ownsFd && o_.fd >= 0) close(o_.fd);
    if (o_.ownsFd) o_.fd = -1;
    connected_ = false;
}

}  // namespace hostpc::serial
