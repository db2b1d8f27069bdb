// fd:N: a socket or terminal the BBS hands over already connected. It is
// not ours: it stays open when the program ends (unless DTR hung it up),
// with its flags and terminal modes as they were found.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/host/serial_line_backends.h"
#include "platform/host/serial_line_stream.h"

namespace hostpc::serial {

namespace {

class DescriptorLine final : public StreamLine {
public:
    explicit DescriptorLine(const Options& options) : StreamLine(options) {
        // A socket is used with per-call flags; anything else is switched to
        // non-blocking (and a terminal to raw) until the line ends.
        if (options.isSocket) return;
        savedFlags_ = fcntl(options.fd, F_GETFL);
        if (savedFlags_ >= 0 && !(savedFlags_ & O_NONBLOCK)) {
            fcntl(options.fd, F_SETFL, savedFlags_ | O_NONBLOCK);
            restoreFlags_ = true;
        }
        if (isatty(options.fd) && tcgetattr(options.fd, &savedTermios_) == 0) {
            termios raw = savedTermios_;
            cfmakeraw(&raw);
            if (tcsetattr(options.fd, TCSANOW, &raw) == 0) restoreTermios_ = true;
        }
    }
    ~DescriptorLine() override { FinishLine(); }

private:
    void RestoreDescriptor() override {
        if (Fd() < 0) return;
        if (restoreTermios_) tcsetattr(Fd(), TCSANOW, &savedTermios_);
        if (restoreFlags_) fcntl(Fd(), F_SETFL, savedFlags_);
        restoreTermios_ = false;
        restoreFlags_ = false;
    }

    int savedFlags_ = -1;
    bool restoreFlags_ = false;
    termios savedTermios_{};
    bool restoreTermios_ = false;
};

}  // namespace

std::unique_ptr<LineTransport> OpenDescriptorLine(const LineSpec& spec, uint8_t comNumber, std::string& error) {
    struct stat st {};
    if (fstat(spec.fd, &st) != 0) {
        error = "descriptor " + std::to_string(spec.fd) + " is not open";
        return nullptr;
    }
    StreamLine::Options options;
    options.name = ComName(comNumber);
    options.telnet = spec.telnet;
    options.fd = spec.fd;
    options.ownsFd = false;
    options.isSocket = S_ISSOCK(st.st_mode);
    options.telnetServer = true;
    return std::make_unique<DescriptorLine>(options);
}

}  // namespace hostpc::serial
