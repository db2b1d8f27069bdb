// pty: a new pseudo-terminal; the line waits until a caller opens its
// terminal side, and the carrier drops when the caller closes it.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/host/serial_line_backends.h"
#include "platform/host/serial_line_stream.h"

namespace hostpc::serial {

namespace {

class PtyLine final : public StreamLine {
public:
    PtyLine(const Options& options, std::string terminalName)
        : StreamLine(options), terminalName_(std::move(terminalName)) {}
    ~PtyLine() override { FinishLine(); }

private:
    // Closing a pty master discards what the caller has not read yet: give
    // the caller a bounded time to take it.
    void BeforeFinishClose() override {
        if (terminalName_.empty()) return;
        const int slave = open(terminalName_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (slave < 0) return;
        const uint64_t endNs = RealNs() + static_cast<uint64_t>(kFinishTimeoutMs) * 1000000ull;
        int waiting = 0;
        while (ioctl(slave, FIONREAD, &waiting) == 0 && waiting > 0 && RealNs() < endNs) usleep(5000);
        close(slave);
    }

    std::string terminalName_;  // "/dev/pts/N"
};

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
    std::fprintf(stderr, "HOSTPC_%s: waiting for a caller on the pseudo-terminal %s\n", ComName(comNumber).c_str(),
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

}  // namespace

std::unique_ptr<LineTransport> OpenPtyLine(const LineSpec& spec, uint8_t comNumber, std::string& error) {
    (void)spec;
    StreamLine::Options options;
    options.name = ComName(comNumber);
    options.fd = OpenPty(comNumber, error);
    if (options.fd < 0) return nullptr;
    const int flags = fcntl(options.fd, F_GETFL);
    if (flags >= 0) fcntl(options.fd, F_SETFL, flags | O_NONBLOCK);
    const char* name = ptsname(options.fd);
    return std::make_unique<PtyLine>(options, name ? name : "");
}

}  // namespace hostpc::serial
