/*
 * Queues log lines and writes them in order: Append adds at the back, Retry writes from the front
 * until the queue is empty or the disk has no room. Lines given up are counted per file, and that
 * count goes out ahead of the file's next line. Nothing here locks, so calls must not overlap.
 */
#include "tools/tqnode/server/log_appends.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tools/tqnode/base/bounded_log.h"
#include "tools/tqnode/base/files.h"

namespace tqnode {
namespace {

enum class Written { Yes, NoRoom, Never };

bool IsNoRoom(int why) { return why == ENOSPC || why == EDQUOT || why == EIO; }

Written AppendWhole(const std::string& path, const std::string& text, std::string& why) {
    int fd = OpenLogToAppend(path, 0640, why);
    if (fd < 0) return errno == ENOSPC || errno == EDQUOT ? Written::NoRoom : Written::Never;
    ssize_t n = write(fd, text.data(), text.size());
    // Kept at once, since the calls below may change errno.
    int error = errno;
    if (n >= 0 && static_cast<size_t>(n) < text.size()) {
        // The disk took part of it: the line goes whole or not at all.
        off_t end = lseek(fd, 0, SEEK_END);
        // If 40 bytes of a 100-byte line made the file 1040 long, it is cut back to 1000. A short
        // write sets no errno, so ENOSPC stands in and the line waits.
        error = end >= n && ftruncate(fd, end - n) != 0 ? errno : ENOSPC;
    }
    close(fd);
    if (n == static_cast<ssize_t>(text.size())) return Written::Yes;
    why = std::strerror(error);
    return IsNoRoom(error) ? Written::NoRoom : Written::Never;
}

}  // namespace

bool LogAppends::Append(const std::string& path, const std::string& line) {
    waiting_.push_back({path, line});
    while (waiting_.size() > kWaitingLines) {
        Lose(waiting_.front().path, "the disk was full", false);
        waiting_.pop_front();
        ++dropped_;
    }
    return Retry();
}

void LogAppends::Lose(const std::string& path, const std::string& why, bool tell) {
    Lost& lost = lost_[path];
    ++lost.lines;
    lost.why = why;
    // Told once per file, until a line reaches it and Retry erases the entry.
    if (!tell || lost.told) return;
    lost.told = true;
    std::fprintf(stderr, "tqnode: %s cannot be written (%s: %s): its lines are lost until it can\n", path.c_str(),
                 BaseName(path).c_str(), why.c_str());
}

bool LogAppends::Retry() {
    while (!waiting_.empty()) {
        const Line& line = waiting_.front();
        std::string text;
        auto lost = lost_.find(line.path);
        // The note and the line go in one write, so the count is cleared only once both are in the
        // file.
        if (lost != lost_.end()) text = LostLinesNote(lost->second.lines, lost->second.why);
        text += line.text;
        std::string why;
        switch (AppendWhole(line.path, text, why)) {
        case Written::NoRoom:
            // The line stays at the front, and lines for other files wait behind it, which keeps
            // the order.
            return false;
        case Written::Yes:
            if (lost != lost_.end()) lost_.erase(lost);
            break;
        case Written::Never:
            Lose(line.path, why, true);
            break;
        }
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
    // Which of the logs `name` is: 0 the log itself, k path.k; -1 none of them.
    auto copyOf = [&path](const std::string& name) {
        if (name == path) return 0;
        if (name.size() <= path.size() + 1 || name.compare(0, path.size() + 1, path + ".") != 0) return -1;
        char* end = nullptr;
        long k = std::strtol(name.c_str() + path.size() + 1, &end, 10);
        return *end == '\0' && k > 0 ? static_cast<int>(k) : -1;
    };
    // With keep 5, a line for path.3 moves to path.4, and one for path.4 is dropped.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        int copy = copyOf(it->path);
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
    // What a log lost is noted in it, wherever it has moved; not in the one begun anew.
    std::map<std::string, Lost> moved;
    // Built in a second map, so that an entry moving from path to path.1 cannot collide with the
    // path.1 entry not yet moved.
    for (auto& [name, lost] : lost_) {
        int copy = copyOf(name);
        if (copy < 0) moved.emplace(name, std::move(lost));
        else if (copy + 1 < keep) moved.emplace(path + "." + std::to_string(copy + 1), std::move(lost));
    }
    lost_.swap(moved);
}

}  // namespace tqnode
