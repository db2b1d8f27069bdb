// A descriptor the host's process handed down: the caller's socket (DOOR32.SYS
// comm type 2, fd:N), with the host's telnet session on it or raw, or a
// serial line the host opened (comm type 1). Bridged, it is made
// non-blocking; its flags go back as they were.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/tqnode/callers/handed_over_line.h"

namespace tqnode {
namespace {

class DescriptorLine final : public HandedOverLine {
public:
    DescriptorLine(int fd, bool telnet) : fd_(fd), telnet_(telnet) {}
    ~DescriptorLine() override { GiveBack(); }

    bool Take(std::string& error) override {
        savedFlags_ = fcntl(fd_, F_GETFL);
        if (savedFlags_ < 0) {
            error = "descriptor " + std::to_string(fd_) + ": " + std::strerror(errno);
            return false;
        }
        fcntl(fd_, F_SETFL, savedFlags_ | O_NONBLOCK);
        // A terminal (a serial line the host opened) reads byte by byte.
        if (isatty(fd_) && tcgetattr(fd_, &savedTermios_) == 0) {
            termios raw = savedTermios_;
            cfmakeraw(&raw);
            raw.c_cflag |= CLOCAL;
            if (tcsetattr(fd_, TCSANOW, &raw) == 0) restoreTermios_ = true;
        }
        taken_ = true;
        return true;
    }

    void GiveBack() override {
        if (!taken_) return;
        if (restoreTermios_) tcsetattr(fd_, TCSADRAIN, &savedTermios_);
        fcntl(fd_, F_SETFL, savedFlags_);
        taken_ = restoreTermios_ = false;
    }

    int InFd() const override { return fd_; }
    int OutFd() const override { return fd_; }
    bool Telnet() const override { return telnet_; }
    std::optional<DirectLine> Direct() const override { return DirectLine{fd_, "", telnet_}; }

private:
    int fd_;
    bool telnet_;
    bool taken_ = false;
    int savedFlags_ = 0;
    termios savedTermios_{};
    bool restoreTermios_ = false;
};

}  // namespace

std::unique_ptr<HandedOverLine> MakeDescriptorLine(int fd, bool telnet, std::string& error) {
    if (fcntl(fd, F_GETFD) < 0) {
        error = "descriptor " + std::to_string(fd) + " is not open in this process: the host hands the caller's "
                "line down to the door's process under that number";
        return nullptr;
    }
    return std::make_unique<DescriptorLine>(fd, telnet);
}

}  // namespace tqnode
