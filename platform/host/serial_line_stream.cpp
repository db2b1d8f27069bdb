/*
 * Carries bytes between a ComPort and a stream descriptor, with a telnet codec in between when
 * asked for. Transmit queues output and the schedule says when Service should flush it;
 * DescriptorReady only notes what poll found, and the next Service acts on it. Input goes from
 * Read to the port, directly or through the codec's callbacks. Reading and writing are tied
 * together: a long output queue stops reading. Every way for a line to end goes through EndLine,
 * after which `connected_` stays false.
 */
#include "platform/host/serial_line_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "platform/host/machine.h"

namespace hostpc::serial {

// The codec starts negotiating inside its own constructor, which calls TelnetSend before `telnet_`
// is assigned. The queue and the schedule must therefore exist by then, as members built before
// this body runs.
StreamLine::StreamLine(const Options& options) : o_(options), connected_(options.fd >= 0) {
    if (connected_ && o_.telnet) {
        telnet_ = std::make_unique<TelnetCodec>(static_cast<TelnetCodec::Peer&>(*this), o_.telnetServer);
        if (!telnet_->Ok()) telnet_.reset();
    }
}

// Virtual calls made from here reach StreamLine's own empty hooks, so a derived class that needs
// its overrides run must call FinishLine in its own destructor.
StreamLine::~StreamLine() { FinishLine(); }

void StreamLine::Service(ComPort& port, uint64_t nowNs) {
    port_ = &port;
    if (!announced_) {
        announced_ = true;
        port.SetModemInputs(connected_ ? kCarrierLines : 0);
    }
    if (!connected_) return;
    // Flushing comes before the stall check, so a write that moves bytes now restarts the waiting
    // time and spares the line.
    if (schedule_.Due(nowNs)) Flush(nowNs);
    if (connected_ && OutputStalled(nowNs)) {
        std::fprintf(stderr, "HOSTPC_%s: the caller takes nothing of what it is sent; line dropped\n",
                     o_.name.c_str());
        Disconnect(port);
        return;
    }
    if (connected_ && readable_ && CanRead()) Read(port);
}

void StreamLine::Transmit(uint8_t byte, uint64_t atNs, bool afterSilence) {
    if (!connected_) return;
    if (telnet_) {
        // What the telnet layer makes of the byte comes back through
        // TelnetSend; it is timed here, as the byte's own.
        transmitting_ = true;
        // One byte may become several on the wire (FFh goes out as two), all queued before the
        // single NoteQueued below.
        telnet_->SendData(byte);
        transmitting_ = false;
    } else {
        queue_.Push(static_cast<char>(byte));
    }
    schedule_.NoteQueued(atNs, queue_.Size(), afterSilence);
    NoteWaiting();
    NoteDeadline(schedule_.DeadlineNs());
}

uint64_t StreamLine::NextDeadlineNs() {
    if (!announced_) return 0;  // the carrier is to be shown
    if (!connected_) return UINT64_MAX;
    if ((readable_ && CanRead()) || queue_.Size() > kOutputLimit) return 0;
    uint64_t next = schedule_.DeadlineNs();
    // A full descriptor: the time limit is looked at when it may have passed
    // (on the virtual clock, whenever the line is served).
    if (schedule_.Blocked() && !ClockIsVirtual())
        next = std::min(next, schedule_.WaitingSinceNs() + OutputStallLimitNs());
    return next;
}

uint64_t StreamLine::NextWriteNs(bool afterSilence) { return schedule_.NextWriteNs(afterSilence); }

void StreamLine::ModemOutputsChanged(ComPort& port, uint8_t pins) {
    // Only a fall from set to clear hangs up. `lastPins_` starts at 0, so a program that has not
    // yet raised DTR does not lose its caller.
    const bool dtrDropped = (lastPins_ & uart_mcr::kDtr) && !(pins & uart_mcr::kDtr);
    lastPins_ = pins;
    if (dtrDropped && connected_) Hangup(port);
}

void StreamLine::BreakChanged(bool on) {
    if (on && telnet_ && connected_) telnet_->SendBreak();
}

int StreamLine::WakeFd() { return connected_ ? o_.fd : -1; }
bool StreamLine::WakeOnReadable() { return connected_ && CanRead(); }
bool StreamLine::WakeOnWritable() { return connected_ && schedule_.Blocked(); }

// A hang-up or error counts as readable because it is the read that finds the end of the stream
// and drops the carrier.
void StreamLine::DescriptorReady(short revents) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) readable_ = true;
    if (revents & (POLLOUT | POLLERR)) schedule_.NoteWritable(NowNs());
}

void StreamLine::TelnetData(uint8_t byte) {
    // `receiving_` is set only while Read runs the codec, which has no port of its own to deliver
    // to.
    if (receiving_) receiving_->LineArrived(byte);
}

void StreamLine::TelnetBreak() {
    if (receiving_) receiving_->LineArrived(0, frame_error::kBreak | frame_error::kFraming);
}

void StreamLine::TelnetSend(const char* bytes, size_t size) {
    queue_.Append(bytes, size);
    if (transmitting_) return;
    schedule_.NoteQueued(NowNs(), queue_.Size(), false);
    NoteWaiting();
    NoteDeadline(schedule_.DeadlineNs());
}

// `port_` is null until the first Service; until then only the output queue is looked at.
bool StreamLine::CanRead() const {
    return queue_.Size() < kOutputHighWater && (!port_ || port_->LinePending() < kLineBacklog);
}

// Both clocks must pass the limit. A virtual clock can leap 60 s in an instant, and the second
// test then still gives the caller its real time. A queue above kOutputLimit skips both.
bool StreamLine::OutputStalled(uint64_t nowNs) const {
    if (queue_.Size() > kOutputLimit) return true;
    // The caller's time is real time, whatever the machine's clock does.
    if (!schedule_.Blocked() || nowNs < schedule_.WaitingSinceNs() + OutputStallLimitNs()) return false;
    return RealNs() >= waitingSinceRealNs_ + OutputStallLimitNs();
}

// Takes a new real time only when the schedule's own start of waiting has changed; call it after
// queueing or writing.
void StreamLine::NoteWaiting() {
    const uint64_t since = schedule_.WaitingSinceNs();
    if (since == waitingSinceNs_) return;
    waitingSinceNs_ = since;
    if (since != UINT64_MAX) waitingSinceRealNs_ = RealNs();
}

// Takes at most 4 reads of 2048 bytes, 8192 in all, so a busy caller cannot hold up the service
// round. A short read is taken to mean that the descriptor is empty for now.
void StreamLine::Read(ComPort& port) {
    readable_ = false;
    std::array<char, 2048> buffer;
    for (int round = 0; round < 4; ++round) {
        if (!connected_ || !CanRead()) return;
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
    readable_ = true;  // full reads all the way: more may be waiting
}

void StreamLine::Flush(uint64_t nowNs) {
    if (!connected_) return;
    bool broken = false;
    const size_t written = WriteQueued(o_.fd, o_.isSocket, queue_, broken);
    if (broken) {
        // The far side is gone; the read side notices and drops the carrier.
        queue_.Clear();
        readable_ = true;
    }
    // The size is taken after the Clear above, so a broken write is not recorded as a full
    // descriptor.
    schedule_.NoteWritten(nowNs, written, queue_.Size());
    NoteWaiting();
}

// May run twice, as on a disconnect and then at destruction, so RestoreDescriptor has to bear
// repeating. It comes before close because it needs the descriptor open.
void StreamLine::EndLine(bool closeFd) {
    connected_ = false;
    queue_.Clear();
    schedule_.NoteCleared();
    RestoreDescriptor();
    if (!closeFd) return;
    if (o_.fd >= 0) close(o_.fd);
    o_.fd = -1;
}

void StreamLine::Disconnect(ComPort& port) {
    EndLine(o_.ownsFd);
    port.SetModemInputs(0);
}

void StreamLine::Hangup(ComPort& port) {
    // One last try that does not wait; what does not fit is discarded by EndLine.
    Flush(NowNs());
    // shutdown ends the connection even if another process holds a copy of the descriptor, which
    // close alone would not do.
    if (o_.isSocket) shutdown(o_.fd, SHUT_RDWR);
    EndLine(true);
    port.SetModemInputs(0);
}

void StreamLine::FinishLine() {
    if (connected_ && !queue_.Empty())
        WriteAllBounded(o_.fd, o_.isSocket, queue_.Data(), queue_.Size(), kFinishTimeoutMs);
    if (connected_) BeforeFinishClose();
    EndLine(o_.ownsFd);
}

}  // namespace hostpc::serial
