/*
 * Sends queued bytes until none are left or the socket is full, keeping the unsent rest in the
 * caller's string.
 */
#include "tools/tqnode/net/caller_connection.h"

#include <sys/socket.h>

#include <cerrno>

namespace tqnode {

bool SendQueued(int fd, std::string& out) {
    while (!out.empty()) {
        // Without MSG_NOSIGNAL, a peer that hung up could raise SIGPIPE.
        ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n <= 0) return false;
        out.erase(0, static_cast<size_t>(n));
    }
    return true;
}

}  // namespace tqnode
