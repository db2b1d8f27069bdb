#include "tools/tqnode/server/session_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tools/tqnode/base/log_text.h"

namespace tqnode {

std::string SessionLogLine(const SessionLogEntry& e) {
    return "node=" + std::to_string(e.node) + " user=" + Quoted(e.user) +
           " start=" + LocalTime(e.start, kLogTimeFormat) + " end=" + LocalTime(e.end, kLogTimeFormat) +
           " ended=" + e.ended + " login=" + e.login + " in=" + std::to_string(e.bytesIn) + " out=" + std::to_string(e.bytesOut) +
           " peer=" + e.peer + (e.record.empty() ? "" : " record=" + e.record) + "\n";
}

bool AppendSessionLog(const std::string& bbsDir, const std::string& line) {
    // One write of one line with O_APPEND: lines of several servers never mix.
    int fd = open((bbsDir + "/sessions.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ssize_t n = write(fd, line.data(), line.size());
    int saved = errno;
    if (n >= 0 && static_cast<size_t>(n) < line.size()) {
        // A full disk took part of it: the line goes whole or not at all.
        off_t end = lseek(fd, 0, SEEK_END);
        if (end >= n && ftruncate(fd, end - n) != 0) saved = errno;
        else saved = ENOSPC;
    }
    close(fd);
    errno = saved;
    return n == static_cast<ssize_t>(line.size());
}

bool SessionLogWriter::Append(const std::string& line) {
    waiting_.push_back(line);
    while (waiting_.size() > kWaitingLines) {
        waiting_.pop_front();
        ++dropped_;
    }
    return Retry();
}

bool SessionLogWriter::Retry() {
    if (dropped_ > 0) {
        std::string note = "# tqnode: " + std::to_string(dropped_) +
                           " lines of calls could not be written here (the disk was full)\n";
        if (!AppendSessionLog(bbsDir_, note)) return false;
        dropped_ = 0;
    }
    while (!waiting_.empty()) {
        if (!AppendSessionLog(bbsDir_, waiting_.front())) return false;
        waiting_.pop_front();
    }
    return true;
}

}  // namespace tqnode
