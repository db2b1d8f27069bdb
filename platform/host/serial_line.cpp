#include "platform/host/serial_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <libtelnet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host/pic_model.h"
#include "platform/host/socket_address.h"
#include "platform/platform.h"

namespace hostpc::serial {

namespace {

// Descriptors are read and written at most this often (real time): enough
// for a line, and a busy program does not make a system call per port access.
constexpr uint64_t kTransportIntervalNs = 1000000;  // 1 ms
// Bytes waiting to be written that make a write happen at once.
constexpr size_t kWriteBatch = 512;
// Bytes from the caller held on the line before the descriptor is left unread
// (the caller's side then backs up, as a modem's buffer does).
constexpr size_t kLineBacklog = 4096;
// How long the buffered output may take to leave when the program ends.
constexpr int kFinishTimeoutMs = 2000;

constexpr uint8_t kCarrierLines = uart_msr::kDcd | uart_msr::kDsr | uart_msr::kCts;

uint64_t RawRealNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t RealNs() { return RawRealNs(); }

// The real time for a line's schedule: with the real clock the machine's
// time is real already; with the virtual one the host clock is asked only
// every 64th time (a busy program calls this on every port access).
uint64_t ScheduleRealNs(uint64_t nowNs) {
    static uint32_t calls = 0;
    static uint64_t last = 0;
    if (!ClockIsVirtual()) return nowNs;
    if ((++calls & 63) == 0 || last == 0) last = RawRealNs();
    return last;
}

std::string ErrnoText() { return std::strerror(errno); }

// When a line touches its descriptor: at most one read and one write per
// millisecond (of machine time or of real time, whichever passes first), so
// a busy program does not make a system call per port access, and bytes
// leave in batches rather than one per write.
class IoSchedule {
public:
    bool ReadDue(uint64_t nowNs, uint64_t realNs) const {
        return nowNs - lastReadNs_ >= kTransportIntervalNs || realNs - lastReadRealNs_ >= kTransportIntervalNs;
    }
    void NoteRead(uint64_t nowNs, uint64_t realNs) {
        lastReadNs_ = nowNs;
        lastReadRealNs_ = realNs;
    }
    void NoteOutput(uint64_t nowNs, uint64_t realNs) {
        if (pending_) return;
        pending_ = true;
        blocked_ = false;
        sinceNs_ = nowNs;
        sinceRealNs_ = realNs;
    }
    bool WriteDue(uint64_t nowNs, uint64_t realNs, size_t size) const {
        if (!pending_) return false;
        if (!blocked_ && (size >= kWriteBatch || nowNs - sinceNs_ >= kTransportIntervalNs)) return true;
        return realNs - sinceRealNs_ >= kTransportIntervalNs;
    }
    // After a write: everything went, or the descriptor is full (then the
    // machine wakes on writability, and a retry waits a real millisecond).
    void NoteWritten(bool empty, uint64_t nowNs, uint64_t realNs) {
        pending_ = !empty;
        blocked_ = !empty;
        sinceNs_ = nowNs;
        sinceRealNs_ = realNs;
    }
    uint64_t DeadlineNs() const {
        return pending_ && !blocked_ ? sinceNs_ + kTransportIntervalNs : UINT64_MAX;
    }
    // Only a full descriptor is worth waking for when it becomes writable;
    // otherwise the batch deadline decides.
    bool Blocked() const { return pending_ && blocked_; }

private:
    uint64_t lastReadNs_ = 0;
    uint64_t lastReadRealNs_ = 0;
    bool pending_ = false;
    bool blocked_ = false;
    uint64_t sinceNs_ = 0;
    uint64_t sinceRealNs_ = 0;
};

// Writes everything, waiting for the descriptor up to timeoutMs in all.
void WriteAllBounded(int fd, bool isSocket, const std::string& data, int timeoutMs) {
    size_t done = 0;
    const uint64_t endNs = RealNs() + static_cast<uint64_t>(timeoutMs) * 1000000ull;
    while (done < data.size()) {
        ssize_t n = isSocket ? send(fd, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                             : write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
        const uint64_t now = RealNs();
        if (now >= endNs) return;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>((endNs - now) / 1000000ull) + 1);
    }
}

// ---------------------------------------------------------------------------
// A byte stream: a TCP connection, a handed-over socket or terminal, a pty
// master. Optionally telnet on top.
class StreamTransport : public LineTransport {
public:
    struct Options {
        int fd = -1;
        bool ownsFd = true;      // closed when the line ends (not for fd:N)
        bool isSocket = false;   // shutdown() on hang-up, send/recv without touching flags
        bool telnet = false;
        bool telnetServer = true;  // we answered (listen) rather than called
        std::string name;          // "COM1", for messages
        std::string ptyName;       // a pty master's terminal: "/dev/pts/N"
    };

    explicit StreamTransport(const Options& options) : o_(options), connected_(options.fd >= 0) {
        if (connected_ && !o_.isSocket) {
            savedFlags_ = fcntl(o_.fd, F_GETFL);
            if (savedFlags_ >= 0 && !(savedFlags_ & O_NONBLOCK)) {
                fcntl(o_.fd, F_SETFL, savedFlags_ | O_NONBLOCK);
                restoreFlags_ = true;
            }
            if (!o_.ownsFd && isatty(o_.fd) && tcgetattr(o_.fd, &savedTermios_) == 0) {
                termios raw = savedTermios_;
                cfmakeraw(&raw);
                if (tcsetattr(o_.fd, TCSANOW, &raw) == 0) restoreTermios_ = true;
            }
        }
        if (connected_ && o_.telnet) StartTelnet();
    }

    ~StreamTransport() override {
        Finish();
        if (telnet_) telnet_free(telnet_);
    }

    void Service(ComPort& port, uint64_t nowNs) override {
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

    void Transmit(uint8_t byte, uint64_t atNs) override {
        if (!connected_) return;
        if (telnet_)
            telnet_send(telnet_, reinterpret_cast<const char*>(&byte), 1);
        else
            outBuffer_.push_back(static_cast<char>(byte));
        io_.NoteOutput(atNs, ScheduleRealNs(NowNs()));
    }

    uint64_t NextDeadlineNs() override { return connected_ ? io_.DeadlineNs() : UINT64_MAX; }

    void ModemOutputsChanged(ComPort& port, uint8_t pins) override {
        const bool dtrDropped = (lastPins_ & uart_mcr::kDtr) && !(pins & uart_mcr::kDtr);
        lastPins_ = pins;
        if (dtrDropped && connected_) Hangup(port);
    }

    void BreakChanged(bool on) override {
        if (on && telnet_ && connected_) telnet_iac(telnet_, TELNET_BREAK);
    }

    int WakeFd() override { return connected_ ? o_.fd : -1; }
    bool WakeOnWritable() override { return connected_ && io_.Blocked(); }

private:
    void StartTelnet() {
        static const telnet_telopt_t kOptions[] = {
            {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
            {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
            {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
            {-1, 0, 0},
        };
        telnet_ = telnet_init(kOptions, &StreamTransport::TelnetEvent, 0, this);
        if (!telnet_) return;
        // The door draws its own screen: we echo, go character at a time, 8-bit clean.
        if (o_.telnetServer) telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
        telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
        telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_SGA);
        telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
        telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
    }

    static void TelnetEvent(telnet_t*, telnet_event_t* event, void* context) {
        auto* self = static_cast<StreamTransport*>(context);
        switch (event->type) {
        case TELNET_EV_DATA:
            for (size_t i = 0; i < event->data.size; ++i) {
                const uint8_t byte = static_cast<uint8_t>(event->data.buffer[i]);
                // Outside binary mode a CR is sent as CR NUL: the NUL is not a key.
                const bool padding = byte == 0 && self->lastWasCr_ && !self->remoteBinary_;
                self->lastWasCr_ = byte == '\r';
                if (!padding && self->receiving_) self->receiving_->LineArrived(byte);
            }
            break;
        case TELNET_EV_SEND:
            self->outBuffer_.append(event->data.buffer, event->data.size);
            self->io_.NoteOutput(NowNs(), ScheduleRealNs(NowNs()));
            break;
        case TELNET_EV_IAC:
            if (event->iac.cmd == TELNET_BREAK && self->receiving_)
                self->receiving_->LineArrived(0, frame_error::kBreak | frame_error::kFraming);
            break;
        case TELNET_EV_WILL:
            if (event->neg.telopt == TELNET_TELOPT_BINARY) self->remoteBinary_ = true;
            break;
        case TELNET_EV_WONT:
            if (event->neg.telopt == TELNET_TELOPT_BINARY) self->remoteBinary_ = false;
            break;
        case TELNET_EV_ERROR:
            self->telnetFailed_ = true;
            break;
        default:
            break;
        }
    }

    void Read(ComPort& port) {
        std::array<char, 2048> buffer{};
        for (int round = 0; round < 4 && connected_ && port.LinePending() < kLineBacklog; ++round) {
            ssize_t n = o_.isSocket ? recv(o_.fd, buffer.data(), buffer.size(), MSG_DONTWAIT)
                                    : read(o_.fd, buffer.data(), buffer.size());
            if (n > 0) {
                if (telnet_) {
                    receiving_ = &port;
                    telnet_recv(telnet_, buffer.data(), static_cast<size_t>(n));
                    receiving_ = nullptr;
                    if (telnetFailed_) {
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

    void Flush() {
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

    // The caller went away: carrier off. Our own descriptors are closed;
    // a handed-over one is left to its owner.
    void Disconnect(ComPort& port) {
        connected_ = false;
        outBuffer_.clear();
        port.SetModemInputs(0);
        RestoreDescriptor();
        if (o_.ownsFd && o_.fd >= 0) close(o_.fd);
        if (o_.ownsFd) o_.fd = -1;
    }

    // DTR dropped: the modem hangs up, whoever owns the descriptor.
    void Hangup(ComPort& port) {
        Flush();
        if (o_.isSocket) shutdown(o_.fd, SHUT_RDWR);
        connected_ = false;
        outBuffer_.clear();
        RestoreDescriptor();
        if (o_.fd >= 0) close(o_.fd);
        o_.fd = -1;
        port.SetModemInputs(0);
    }

    // Closing a pty master discards what the caller has not read yet: give
    // the caller a bounded time to take it.
    void AwaitPtyDrained() {
        const int slave = open(o_.ptyName.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (slave < 0) return;
        const uint64_t endNs = RealNs() + static_cast<uint64_t>(kFinishTimeoutMs) * 1000000ull;
        int waiting = 0;
        while (ioctl(slave, FIONREAD, &waiting) == 0 && waiting > 0 && RealNs() < endNs) usleep(5000);
        close(slave);
    }

    void RestoreDescriptor() {
        if (o_.fd < 0) return;
        if (restoreTermios_) tcsetattr(o_.fd, TCSANOW, &savedTermios_);
        if (restoreFlags_) fcntl(o_.fd, F_SETFL, savedFlags_);
        restoreTermios_ = false;
        restoreFlags_ = false;
    }

    // The program ends: what is still buffered goes out (bounded), the
    // descriptor is given back as it was found.
    void Finish() {
        if (connected_ && !outBuffer_.empty()) WriteAllBounded(o_.fd, o_.isSocket, outBuffer_, kFinishTimeoutMs);
        outBuffer_.clear();
        if (connected_ && !o_.ptyName.empty()) AwaitPtyDrained();
        RestoreDescriptor();
        if (o_.ownsFd && o_.fd >= 0) close(o_.fd);
        if (o_.ownsFd) o_.fd = -1;
        connected_ = false;
    }

public:
    void FinishLine() override { Finish(); }

private:
    Options o_;
    bool connected_;
    bool announced_ = false;
    uint8_t lastPins_ = 0;
    IoSchedule io_;
    std::string outBuffer_;
    int savedFlags_ = -1;
    bool restoreFlags_ = false;
    termios savedTermios_{};
    bool restoreTermios_ = false;
    telnet_t* telnet_ = nullptr;
    ComPort* receiving_ = nullptr;
    bool remoteBinary_ = false;
    bool lastWasCr_ = false;
    bool telnetFailed_ = false;
};

// ---------------------------------------------------------------------------
// A real serial device: the UART's rate, format, modem lines and break are
// carried over to it; line errors and breaks come back marked (PARMRK).
class DeviceTransport : public LineTransport {
public:
    DeviceTransport(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
        if (tcgetattr(fd_, &saved_) == 0) {
            haveSaved_ = true;
            termios raw = saved_;
            cfmakeraw(&raw);
            raw.c_cflag |= CLOCAL | CREAD;
            raw.c_cflag &= ~(HUPCL | CRTSCTS);
            // Errors and breaks arrive as FF 00 x / FF 00 00; FF itself as FF FF.
            raw.c_iflag |= PARMRK;
            raw.c_iflag &= ~(IGNPAR | IGNBRK | BRKINT | ISTRIP | IXON | IXOFF);
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            tcsetattr(fd_, TCSANOW, &raw);
        }
    }
    ~DeviceTransport() override { FinishLine(); }

    void Service(ComPort& port, uint64_t nowNs) override {
        (void)nowNs;
        if (fd_ < 0) return;
        const uint64_t real = ScheduleRealNs(nowNs);
        if (io_.WriteDue(nowNs, real, out_.size())) {
            Flush();
            io_.NoteWritten(out_.empty(), nowNs, real);
        }
        if (!io_.ReadDue(nowNs, real)) return;
        io_.NoteRead(nowNs, real);
        ReadModemLines(port);
        if (port.LinePending() < kLineBacklog) Read(port);
    }

    void Transmit(uint8_t byte, uint64_t atNs) override {
        if (fd_ < 0) return;
        out_.push_back(static_cast<char>(byte));
        io_.NoteOutput(atNs, ScheduleRealNs(NowNs()));
    }

    uint64_t NextDeadlineNs() override { return fd_ >= 0 ? io_.DeadlineNs() : UINT64_MAX; }

    void ModemOutputsChanged(ComPort& port, uint8_t pins) override {
        (void)port;
        if (fd_ < 0) return;
        int set = 0;
        int clear = 0;
        ((pins & uart_mcr::kDtr) ? set : clear) |= TIOCM_DTR;
        ((pins & uart_mcr::kRts) ? set : clear) |= TIOCM_RTS;
        if (set) ioctl(fd_, TIOCMBIS, &set);
        if (clear) ioctl(fd_, TIOCMBIC, &clear);
    }

    void BreakChanged(bool on) override {
        if (fd_ < 0) return;
        Flush();
        ioctl(fd_, on ? TIOCSBRK : TIOCCBRK);
    }

    void LineSettingsChanged(uint32_t baud, uint8_t lineControl) override {
        if (fd_ < 0) return;
        termios t{};
        if (tcgetattr(fd_, &t) != 0) return;
        static const struct {
            uint32_t baud;
            speed_t speed;
        } kSpeeds[] = {{50, B50},       {75, B75},       {110, B110},     {134, B134},   {150, B150},
                       {200, B200},     {300, B300},     {600, B600},     {1200, B1200}, {1800, B1800},
                       {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},
                       {38400, B38400}, {57600, B57600}, {115200, B115200}};
        speed_t speed = B50;
        for (const auto& s : kSpeeds)
            if (s.baud <= baud) speed = s.speed;  // the nearest standard rate at or below
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CMSPAR);
        static const tcflag_t kSizes[4] = {CS5, CS6, CS7, CS8};
        t.c_cflag |= kSizes[lineControl & uart_lcr::kWordLengthMask];
        if (lineControl & uart_lcr::kTwoStopBits) t.c_cflag |= CSTOPB;
        if (lineControl & uart_lcr::kParityEnable) {
            t.c_cflag |= PARENB;
            if (!(lineControl & uart_lcr::kEvenParity)) t.c_cflag |= PARODD;
            if (lineControl & uart_lcr::kStickParity) t.c_cflag |= CMSPAR;
            t.c_iflag |= INPCK;
        } else {
            t.c_iflag &= ~INPCK;
        }
        tcsetattr(fd_, TCSADRAIN, &t);
    }

    int WakeFd() override { return fd_; }
    bool WakeOnWritable() override { return fd_ >= 0 && io_.Blocked(); }

    void FinishLine() override {
        if (fd_ < 0) return;
        if (!out_.empty()) WriteAllBounded(fd_, false, out_, kFinishTimeoutMs);
        out_.clear();
        // Leave the modem lines as they are (no hang-up on close).
        if (haveSaved_) {
            saved_.c_cflag &= ~HUPCL;
            tcsetattr(fd_, TCSADRAIN, &saved_);
        }
        close(fd_);
        fd_ = -1;
    }

private:
    void ReadModemLines(ComPort& port) {
        int status = 0;
        uint8_t lines = kCarrierLines;  // a device without modem lines (a pty) counts as connected
        if (ioctl(fd_, TIOCMGET, &status) == 0) {
            lines = 0;
            if (status & TIOCM_CAR) lines |= uart_msr::kDcd;
            if (status & TIOCM_DSR) lines |= uart_msr::kDsr;
            if (status & TIOCM_CTS) lines |= uart_msr::kCts;
            if (status & TIOCM_RNG) lines |= uart_msr::kRi;
        }
        if (lines != port.ModemInputs()) port.SetModemInputs(lines);
    }

    void Read(ComPort& port) {
        std::array<uint8_t, 1024> buffer{};
        const ssize_t n = read(fd_, buffer.data(), buffer.size());
        if (n <= 0) return;
        for (ssize_t i = 0; i < n; ++i) Decode(port, buffer[static_cast<size_t>(i)]);
    }

    // FF FF: a data FF. FF 00 00: a break. FF 00 x: x with a parity or framing error.
    void Decode(ComPort& port, uint8_t byte) {
        switch (markState_) {
        case 0:
            if (byte == 0xFF)
                markState_ = 1;
            else
                port.LineArrived(byte);
            break;
        case 1:
            if (byte == 0xFF) {
                port.LineArrived(0xFF);
                markState_ = 0;
            } else if (byte == 0x00) {
                markState_ = 2;
            } else {  // not a mark after all
                port.LineArrived(0xFF);
                port.LineArrived(byte);
                markState_ = 0;
            }
            break;
        default:
            if (byte == 0x00)
                port.LineArrived(0, frame_error::kBreak | frame_error::kFraming);
            else
                port.LineArrived(byte, (port.Model().LineControl() & uart_lcr::kParityEnable) ? frame_error::kParity
                                                                                               : frame_error::kFraming);
            markState_ = 0;
            break;
        }
    }

    void Flush() {
        while (!out_.empty()) {
            const ssize_t n = write(fd_, out_.data(), out_.size());
            if (n > 0) {
                out_.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            out_.clear();
            return;
        }
    }

    int fd_;
    std::string name_;
    termios saved_{};
    bool haveSaved_ = false;
    IoSchedule io_;
    std::string out_;
    uint8_t markState_ = 0;
};

// ---------------------------------------------------------------------------
// Opening lines

ListenObserver gListenObserver = nullptr;
void* gListenContext = nullptr;

std::string Name(uint8_t comNumber) { return "COM" + std::to_string(comNumber); }

std::string HostForName(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

int OpenListen(const LineSpec& spec, uint8_t comNumber, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string host = HostForName(spec.host);
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), spec.port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot listen on " + spec.host + ":" + spec.port + ": " + gai_strerror(rc);
        return -1;
    }
    int listener = -1;
    for (addrinfo* a = found; a && listener < 0; a = a->ai_next) {
        listener = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (listener < 0) continue;
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(listener, a->ai_addr, a->ai_addrlen) != 0 || listen(listener, 1) != 0) {
            error = "cannot listen on " + spec.host + ":" + spec.port + ": " + ErrnoText();
            close(listener);
            listener = -1;
        }
    }
    freeaddrinfo(found);
    if (listener < 0) return -1;

    uint16_t port = 0;
    const std::string where = BoundAddressText(listener, port);
    std::fprintf(stderr, "HOSTPC_%s: waiting for a caller on %s\n", Name(comNumber).c_str(), where.c_str());
    std::fflush(stderr);
    if (gListenObserver) gListenObserver(port, gListenContext);

    int connection = -1;
    do {
        connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (connection < 0 && errno == EINTR);
    if (connection < 0) error = "accept failed: " + ErrnoText();
    close(listener);
    return connection;
}

int OpenConnect(const LineSpec& spec, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string host = HostForName(spec.host);
    int rc = getaddrinfo(host.c_str(), spec.port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot reach " + spec.host + ":" + spec.port + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int c;
        do {
            c = connect(fd, a->ai_addr, a->ai_addrlen);
        } while (c != 0 && errno == EINTR);
        if (c != 0) {
            error = "cannot connect to " + spec.host + ":" + spec.port + ": " + ErrnoText();
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

void TuneSocket(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int OpenPty(uint8_t comNumber, std::string& error) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        error = "cannot create a pseudo-terminal: " + ErrnoText();
        if (master >= 0) close(master);
        return -1;
    }
    const char* name = ptsname(master);
    // Open the terminal once ourselves: raw mode for the caller's side, and
    // after our close the master reports a hang-up until the caller opens it
    // (before any open it reports nothing).
    const int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave >= 0) {
        termios raw{};
        if (tcgetattr(slave, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(slave, TCSANOW, &raw);
        }
        close(slave);
    }
    std::fprintf(stderr, "HOSTPC_%s: waiting for a caller on the pseudo-terminal %s\n", Name(comNumber).c_str(),
                 name ? name : "?");
    std::fflush(stderr);
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) < 0 && errno != EINTR) break;
        if (!(p.revents & POLLHUP)) break;
        usleep(20000);
    }
    return master;
}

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

void SetListenObserver(ListenObserver observer, void* context) {
    gListenObserver = observer;
    gListenContext = context;
}

std::unique_ptr<LineTransport> OpenTransport(const LineSpec& spec, uint8_t comNumber, std::string& error) {
    StreamTransport::Options options;
    options.name = Name(comNumber);
    options.telnet = spec.telnet;
    switch (spec.kind) {
    case LineKind::kNone:
        error = "no line";
        return nullptr;
    case LineKind::kListen:
        options.fd = OpenListen(spec, comNumber, error);
        if (options.fd < 0) return nullptr;
        TuneSocket(options.fd);
        options.isSocket = true;
        options.telnetServer = true;
        break;
    case LineKind::kConnect:
        options.fd = OpenConnect(spec, error);
        if (options.fd < 0) return nullptr;
        TuneSocket(options.fd);
        options.isSocket = true;
        options.telnetServer = false;
        break;
    case LineKind::kDescriptor: {
        struct stat st {};
        if (fstat(spec.fd, &st) != 0) {
            error = "descriptor " + std::to_string(spec.fd) + " is not open";
            return nullptr;
        }
        options.fd = spec.fd;
        options.ownsFd = false;
        options.isSocket = S_ISSOCK(st.st_mode);
        options.telnetServer = true;
        break;
    }
    case LineKind::kPty:
        options.fd = OpenPty(comNumber, error);
        if (options.fd < 0) return nullptr;
        if (const char* name = ptsname(options.fd)) options.ptyName = name;
        break;
    case LineKind::kDevice: {
        int fd = open(spec.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            error = "cannot open " + spec.path + ": " + ErrnoText();
            return nullptr;
        }
        if (!isatty(fd)) {
            close(fd);
            error = spec.path + " is not a terminal";
            return nullptr;
        }
        return std::make_unique<DeviceTransport>(fd, options.name);
    }
    }
    return std::make_unique<StreamTransport>(options);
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

void ComPort::Attach() {
    // A paced line needs its transmit interrupt within one character time
    // (87 us at 115200 baud): the default 50 us of timer slack on every
    // sleep would eat most of that.
    if (pacing_ == LinePacing::kPaced) prctl(PR_SET_TIMERSLACK, 1UL);
    MapIo(base_, uart_register::kCount, this);
    AddPollable(this);
    attached_ = true;
    if (model_.IrqLevel()) IrqChanged(true);
}

void ComPort::Detach() {
    if (!attached_) return;
    UnmapIo(this);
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
    if (lineInput_.empty() && pacing_ == LinePacing::kPaced) {
        const uint64_t now = NowNs();
        nextFrameNs_ = std::max(lineFreeNs_, now) + model_.CharacterTimeNs();
    }
    lineInput_.push_back(UartFifoEntry{byte, errors});
}

void ComPort::SetModemInputs(uint8_t lines) { model_.SetModemInputs(lines, NowNs()); }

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
    const uint64_t now = NowNs();
    const uint8_t offset = static_cast<uint8_t>(port - base_);
    const uint8_t value = model_.Read(offset, now);
    if (offset == uart_register::kData && pacing_ == LinePacing::kUnpaced) FeedReceiver(now);
    return value;
}

void ComPort::Out(uint16_t port, uint8_t value) {
    const uint8_t offset = static_cast<uint8_t>(port - base_);
    model_.Write(offset, value, NowNs());
    if (offset <= uart_register::kLineControl) ReportLineSettings();
}

void ComPort::Service(uint64_t nowNs) {
    // Between its deadlines the UART has nothing to do by itself.
    if (nowNs >= model_.NextDeadlineNs()) model_.Service(nowNs);
    FeedReceiver(nowNs);
    if (transport_) transport_->Service(*this, nowNs);
    FeedReceiver(nowNs);
}

uint64_t ComPort::NextDeadlineNs() {
    uint64_t next = model_.NextDeadlineNs();
    if (!lineInput_.empty() && pacing_ == LinePacing::kPaced) next = std::min(next, nextFrameNs_);
    if (transport_) next = std::min(next, transport_->NextDeadlineNs());
    return next;
}

int ComPort::WakeFd() { return transport_ ? transport_->WakeFd() : -1; }
bool ComPort::WakeOnWritable() { return transport_ && transport_->WakeOnWritable(); }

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

void ComPort::Transmitted(uint8_t byte, uint64_t atNs) {
    if (transport_) transport_->Transmit(byte, atNs);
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
                   std::string& error) {
    if (comNumber < 1 || comNumber > 4) {
        error = "no such port";
        return false;
    }
    ComPort*& slot = gPorts[comNumber - 1];
    delete slot;
    slot = nullptr;
    if (spec.kind == LineKind::kNone) return true;
    const ComPlace place = kComPlaces[comNumber - 1];
    std::unique_ptr<LineTransport> transport = OpenTransport(spec, comNumber, error);
    const bool opened = transport != nullptr;
    // A line that cannot be had still leaves the UART there, with no carrier.
    slot = new ComPort(place.base, place.irq, variant, pacing, std::move(transport));
    slot->Attach();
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
        if (!AttachComPort(n, spec, variant, pacing, error)) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
            ok = false;
        }
    }
    return ok;
}

void DetachComPorts() {
    for (ComPort*& port : gPorts) {
        delete port;
        port = nullptr;
    }
}

ComPort* GetComPort(uint8_t comNumber) {
    if (comNumber < 1 || comNumber > 4) return nullptr;
    return gPorts[comNumber - 1];
}

}  // namespace hostpc::serial
