// /dev/...: a real serial device. The UART's rate, format, modem lines and
// break are carried over to it; line errors and breaks come back marked
// (PARMRK).
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/host/machine.h"
#include "platform/host/serial_line_backends.h"
#include "platform/host/serial_line_schedule.h"

namespace hostpc::serial {

namespace {

constexpr uint64_t kModemLinesIntervalNs = 1000000;  // 1 ms

class DeviceLine final : public LineTransport {
public:
    DeviceLine(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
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
    ~DeviceLine() override { FinishLine(); }

    void Service(ComPort& port, uint64_t nowNs) override {
        port_ = &port;
        if (fd_ < 0) return;
        if (schedule_.Due(nowNs)) Flush(nowNs);
        // The modem lines cannot be waited for: they are looked at every
        // millisecond while the machine runs (and when it wakes).
        if (nowNs >= nextModemLinesNs_) {
            nextModemLinesNs_ = nowNs + kModemLinesIntervalNs;
            ReadModemLines(port);
        }
        if (readable_ && port.LinePending() < kLineBacklog) Read(port);
    }

    void Transmit(uint8_t byte, uint64_t atNs, bool afterSilence) override {
        if (fd_ < 0) return;
        queue_.Push(static_cast<char>(byte));
        schedule_.NoteQueued(atNs, queue_.Size(), afterSilence);
        NoteDeadline(schedule_.DeadlineNs());
    }

    uint64_t NextDeadlineNs() override {
        if (fd_ < 0) return UINT64_MAX;
        if (readable_ && CanRead()) return 0;
        return std::min(schedule_.DeadlineNs(), nextModemLinesNs_);
    }
    // Reading the modem lines is no reason to wake.
    uint64_t NextWakeNs() override {
        if (fd_ < 0) return UINT64_MAX;
        return readable_ && CanRead() ? 0 : schedule_.DeadlineNs();
    }
    uint64_t NextWriteNs(bool afterSilence) override { return schedule_.NextWriteNs(afterSilence); }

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
        Flush(NowNs());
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
    bool WakeOnReadable() override { return fd_ >= 0 && CanRead(); }
    bool WakeOnWritable() override { return fd_ >= 0 && schedule_.Blocked(); }
    void DescriptorReady(short revents) override {
        if (revents & (POLLIN | POLLHUP | POLLERR)) readable_ = true;
        if (revents & (POLLOUT | POLLERR)) schedule_.NoteWritable(NowNs());
    }

    void FinishLine() override {
        if (fd_ < 0) return;
        if (!queue_.Empty()) WriteAllBounded(fd_, false, queue_.Data(), queue_.Size(), kFinishTimeoutMs);
        queue_.Clear();
        schedule_.NoteCleared();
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
        std::array<uint8_t, 1024> buffer;
        const ssize_t n = read(fd_, buffer.data(), buffer.size());
        // A full read may leave more behind; anything else empties it (a
        // device without a caller reads 0 and stays open).
        readable_ = n == static_cast<ssize_t>(buffer.size());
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

    bool CanRead() const { return !port_ || port_->LinePending() < kLineBacklog; }

    void Flush(uint64_t nowNs) {
        bool broken = false;
        const size_t written = WriteQueued(fd_, false, queue_, broken);
        if (broken) queue_.Clear();
        schedule_.NoteWritten(nowNs, written, queue_.Size());
    }

    int fd_;
    std::string name_;
    termios saved_{};
    bool haveSaved_ = false;
    ComPort* port_ = nullptr;  // the port served, once it has been
    bool readable_ = false;    // the descriptor was found readable and not read since
    uint64_t nextModemLinesNs_ = 0;
    WriteSchedule schedule_;
    OutputQueue queue_;
    uint8_t markState_ = 0;
};

}  // namespace

std::unique_ptr<LineTransport> OpenDeviceLine(const LineSpec& spec, uint8_t comNumber, std::string& error) {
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
    return std::make_unique<DeviceLine>(fd, ComName(comNumber));
}

}  // namespace hostpc::serial
