#include "tools/tqnode/server/session_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "tools/tqnode/base/log_text.h"

namespace tqnode {

std::string SessionLogLine(const SessionLogEntry& e) {
    return "node=" + std::to_string(e.node) + " user=" + Quoted(e.user) +
           " start=" + LocalTime(e.start, kLogTimeFormat) + " end=" + LocalTime(e.end, kLogTimeFormat) +
           " ended=" + e.ended + " login=" + e.login + " in=" + std::to_string(e.bytesIn) + " out=" + std::to_string(e.bytesOut) +
           " peer=" + e.peer + "\n";
}

void AppendSessionLog(const std::string& bbsDir, const std::string& line) {
    // One write of one line with O_APPEND: lines of several servers never mix.
    int fd = open((bbsDir + "/sessions.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, line.data(), line.size());
        (void)ignored;
        close(fd);
    }
}

}  // namespace tqnode
