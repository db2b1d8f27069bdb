/*
 * Moves a line's output to its descriptor. WriteQueued serves the running line: it writes what
 * fits now and leaves the rest queued for a later call. WriteAllBounded serves the end of the
 * program and may wait, up to a deadline. On anything but a socket both use plain write, so there
 * they return promptly only if the descriptor is already non-blocking.
 */
#include "platform/host/serial_line_schedule.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host/machine.h"

namespace hostpc::serial {

namespace {
uint64_t gOutputStallLimitNs = kDefaultOutputStallLimitNs;
}  // namespace

uint64_t OutputStallLimitNs() { return gOutputStallLimitNs; }
void SetOutputStallLimitNs(uint64_t ns) { gOutputStallLimitNs = ns; }

// Reads errno as it stands, so call it before close or anything else that may change it.
std::string ErrnoText() { return std::strerror(errno); }

std::string ComName(uint8_t comNumber) { return "COM" + std::to_string(comNumber); }

size_t WriteQueued(int fd, bool isSocket, OutputQueue& queue, bool& broken) {
    size_t written = 0;
    broken = false;
    while (!queue.Empty()) {
        const ssize_t n = isSocket ? send(fd, queue.Data(), queue.Size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                   : write(fd, queue.Data(), queue.Size());
        if (n > 0) {
            queue.Consume(static_cast<size_t>(n));
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        broken = true;
        break;
    }
    return written;
}

void WriteAllBounded(int fd, bool isSocket, const char* data, size_t size, int timeoutMs) {
    size_t done = 0;
    const uint64_t endNs = RealNs() + static_cast<uint64_t>(timeoutMs) * 1000000ull;
    while (done < size) {
        ssize_t n = isSocket ? send(fd, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                             : write(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
        const uint64_t now = RealNs();
        if (now >= endNs) return;
        pollfd p{fd, POLLOUT, 0};
        // The division rounds down: with 0.4 ms left it gives 0, and poll would return at once and
        // the loop spin. The added 1 makes it wait up to 1 ms.
        poll(&p, 1, static_cast<int>((endNs - now) / 1000000ull) + 1);
    }
}

}  // namespace hostpc::serial
