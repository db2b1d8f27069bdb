#include "tools/tqnode/base/output_lines.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace tqnode {
namespace {

constexpr size_t kStreamBuffer = 4096;  // stdio's line buffer for the two streams

ssize_t WriteThrough(void* cookie, const char* data, size_t size) {
    static_cast<LineWriter*>(cookie)->Write(data, size);
    return static_cast<ssize_t>(size);  // dropped or not, stdio is done with it
}

FILE* StreamOver(LineWriter& writer) {
    cookie_io_functions_t functions{};
    functions.write = WriteThrough;
    FILE* stream = fopencookie(&writer, "w", functions);
    if (stream) setvbuf(stream, nullptr, _IOLBF, kStreamBuffer);
    return stream;
}

size_t Lines(const char* text, size_t size) {
    return std::max<size_t>(1, static_cast<size_t>(std::count(text, text + size, '\n')));
}

}  // namespace

LineWriter::~LineWriter() {
    if (ownFd_ >= 0) close(ownFd_);
}

void LineWriter::StopWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waits_) return;
    struct stat st {};
    if (fstat(fd_, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        socket_ = true;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        std::string self = "/proc/self/fd/" + std::to_string(fd_);
        int own = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat ownSt {};
        if (own >= 0 && fstat(own, &ownSt) == 0 && ownSt.st_ino == st.st_ino && ownSt.st_dev == st.st_dev &&
            ownSt.st_rdev == st.st_rdev) {
            ownFd_ = own;
        } else {
            if (own >= 0) close(own);
            // A pipe this process cannot open again (another user's): its
            // end is this process's own. A terminal that cannot be opened
            // again stays as it is.
            if (!S_ISFIFO(st.st_mode)) return;
            fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        }
    }
    waits_ = false;
}

size_t LineWriter::TrySend(const char* data, size_t size) {
    const int fd = ownFd_ >= 0 ? ownFd_ : fd_;
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = socket_ ? send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL)
                            : write(fd, data + sent, size - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // full (EAGAIN), or nobody reads any more
        sent += static_cast<size_t>(n);
    }
    return sent;
}

void LineWriter::Write(const char* text, size_t size) {
    if (size == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (waits_) {
        TrySend(text, size);
        return;
    }
    // What was left of a line that went in part goes first, or the new
    // text would land in the middle of it.
    if (!rest_.empty()) {
        rest_.erase(0, TrySend(rest_.data(), rest_.size()));
        if (!rest_.empty()) {
            dropped_ += Lines(text, size);
            unnoted_ += Lines(text, size);
            return;
        }
    }
    std::string out;
    if (unnoted_ > 0)
        out = "tqnode: " + std::to_string(unnoted_) + (unnoted_ == 1 ? " line" : " lines") + " of standard " + name_ +
              " dropped here: nobody read " + (unnoted_ == 1 ? "it" : "them") + " in time\n";
    out.append(text, size);
    size_t sent = TrySend(out.data(), out.size());
    if (sent == 0) {
        dropped_ += Lines(text, size);
        unnoted_ += Lines(text, size);
        return;
    }
    unnoted_ = 0;
    rest_.assign(out, sent, std::string::npos);
}

size_t LineWriter::Dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

// Never destroyed: stdio flushes its streams after the static objects have
// gone, and stdout and stderr may by then write through these.
LineWriter& StandardOutput() {
    static LineWriter* writer = new LineWriter(STDOUT_FILENO, "output");
    return *writer;
}

LineWriter& StandardError() {
    static LineWriter* writer = new LineWriter(STDERR_FILENO, "error");
    return *writer;
}

void StopWaitingForOutput() {
    static bool done = false;
    if (done) return;
    done = true;
    std::fflush(stdout);
    std::fflush(stderr);
    StandardOutput().StopWaiting();
    StandardError().StopWaiting();
    if (FILE* out = StreamOver(StandardOutput())) stdout = out;
    if (FILE* err = StreamOver(StandardError())) stderr = err;
}

}  // namespace tqnode
