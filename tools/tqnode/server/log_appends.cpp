#include "tools/tqnode/server/log_appends.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tqnode {
namespace {

enum class Written { Yes, NoRoom, Never };

Written AppendWhole(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return errno == ENOSPC || errno == EDQUOT ? Written::NoRoom : Written::Never;
    ssize_t n = write(fd, text.data(), text.size());
    int why = errno;
    if (n >= 0 && static_cast<size_t>(n) < text.size()) {
        // The disk took part of it: the line goes whole or not at all.
        off_t end = lseek(fd, 0, SEEK_END);
        why = end >= n && ftruncate(fd, end - n) != 0 ? errno : ENOSPC;
    }
    close(fd);
    if (n == static_cast<ssize_t>(text.size())) return Written::Yes;
    return why == ENOSPC || why == EDQUOT || why == EIO ? Written::NoRoom : Written::Never;
}

}  // namespace

bool LogAppends::Append(const std::string& path, const std::string& line) {
    waiting_.push_back({path, line});
    while (waiting_.size() > kWaitingLines) {
        waiting_.pop_front();
        ++dropped_;
    }
    return Retry();
}

bool LogAppends::Retry() {
    while (!waiting_.empty()) {
        if (AppendWhole(waiting_.front().path, waiting_.front().text) == Written::NoRoom) return false;
        waiting_.pop_front();
    }
    if (dropped_ > 0) {
        std::fprintf(stderr, "tqnode: %zu lines of the logs could not be written (the disk was full) and are lost\n",
                     dropped_);
        dropped_ = 0;
    }
    return true;
}

void LogAppends::Rotated(const std::string& path, int keep) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        int copy = -1;  // 0: the log itself, k: path.k
        if (it->path == path) {
            copy = 0;
        } else if (it->path.size() > path.size() + 1 && it->path.compare(0, path.size() + 1, path + ".") == 0) {
            char* end = nullptr;
            long k = std::strtol(it->path.c_str() + path.size() + 1, &end, 10);
            if (*end == '\0' && k > 0) copy = static_cast<int>(k);
        }
        if (copy < 0) {
            ++it;
        } else if (copy + 1 >= keep) {
            it = waiting_.erase(it);  // its log is dropped too
            ++dropped_;
        } else {
            it->path = path + "." + std::to_string(copy + 1);
            ++it;
        }
    }
}

}  // namespace tqnode
