// A serial device the host's caller is on (DOOR.SYS COM1: mapped by --com,
// or --line device:PATH). The Linux door opens it itself when nothing needs
// to stand between; bridged, it is opened here: raw, at the caller's rate,
// its carrier watched where the device reports one. Its settings go back as
// they were, but for the hang-up on close, which stays off: closing the door's
// copy must not drop DTR under the host's caller.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/tqnode/callers/handed_over_line.h"

namespace tqnode {
namespace {

speed_t SpeedFor(int baud) {
    // The nearest standard rate at or below the caller's.
    const std::pair<int, speed_t> rates[] = {{115200, B115200}, {57600, B57600}, {38400, B38400}, {19200, B19200},
                                             {9600, B9600},     {4800, B4800},   {2400, B2400},   {1200, B1200},
                                             {600, B600},       {300, B300}};
    for (const auto& [rate, speed] : rates)
        if (baud >= rate) return speed;
    return B300;
}

class DeviceLine final : public HandedOverLine {
public:
    DeviceLine(std::string path, int baud) : path_(std::move(path)), baud_(baud) {}
    ~DeviceLine() override { GiveBack(); }

    bool Take(std::string& error) override {
        fd_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            error = "cannot open " + path_ + ": " + std::strerror(errno);
            return false;
        }
        if (tcgetattr(fd_, &saved_) == 0) {
            termios raw = saved_;
            cfmakeraw(&raw);
            raw.c_cflag |= CLOCAL | CREAD;
            raw.c_cflag &= ~HUPCL;
            if (baud_ > 0) {
                cfsetispeed(&raw, SpeedFor(baud_));
                cfsetospeed(&raw, SpeedFor(baud_));
            }
            if (tcsetattr(fd_, TCSANOW, &raw) == 0) restore_ = true;
        }
        int lines = 0;
        watchCarrier_ = ioctl(fd_, TIOCMGET, &lines) == 0 && (lines & TIOCM_CD);
        return true;
    }

    void GiveBack() override {
        if (fd_ < 0) return;
        if (restore_) {
            saved_.c_cflag &= ~HUPCL;
            tcsetattr(fd_, TCSADRAIN, &saved_);
        }
        close(fd_);
        fd_ = -1;
        restore_ = false;
    }

    int InFd() const override { return fd_; }
    int OutFd() const override { return fd_; }
    bool Telnet() const override { return false; }

    // A device without modem lines (a pseudo-terminal standing in for one)
    // has no carrier to lose.
    bool CarrierLost() override {
        int lines = 0;
        return watchCarrier_ && ioctl(fd_, TIOCMGET, &lines) == 0 && !(lines & TIOCM_CD);
    }

    std::optional<DirectLine> Direct() const override { return DirectLine{-1, path_, false}; }

private:
    std::string path_;
    int baud_;
    int fd_ = -1;
    termios saved_{};
    bool restore_ = false;
    bool watchCarrier_ = false;
};

}  // namespace

std::unique_ptr<HandedOverLine> MakeDeviceLine(const std::string& path, int baud, std::string& error) {
    if (access(path.c_str(), R_OK | W_OK) != 0) {
        error = "the serial device " + path + " cannot be opened: " + std::strerror(errno);
        return nullptr;
    }
    return std::make_unique<DeviceLine>(path, baud);
}

}  // namespace tqnode
