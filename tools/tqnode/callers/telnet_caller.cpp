#include "tools/tqnode/callers/telnet_caller.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "tools/tqnode/base/wipe.h"

namespace tqnode {

CallerConnection::ReadResult TelnetCaller::Read(std::string& typed) {
    uint8_t buffer[4096];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return ReadResult::Nothing;
    if (n == 0) {
        // The end of what the caller sends. A caller who has closed the
        // connection answers the next bytes with a reset; this probe (a
        // telnet no-op, ignored by every client) brings that about at once.
        line_.SendNoOperation();
        return ReadResult::Ended;
    }
    if (n < 0) return ReadResult::Gone;
    bool going = line_.Receive(buffer, static_cast<size_t>(n), typed);
    WipeBytes(buffer, static_cast<size_t>(n));  // it may have been a password
    return going ? ReadResult::Data : ReadResult::Gone;
}

bool TelnetCaller::Flush() { return fd_ < 0 || SendQueued(fd_, line_.Output()); }

void TelnetCaller::Close() {
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        fd_ = -1;
    }
    line_.Output().clear();
}

}  // namespace tqnode
