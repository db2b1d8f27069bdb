#include "tools/tqnode/server/session_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/tqnode/base/files.h"
#include "tools/tqnode/base/log_text.h"

namespace tqnode {

std::string SessionLogLine(const SessionLogEntry& e) {
    return "node=" + std::to_string(e.node) + " user=" + Quoted(e.user) +
           " start=" + LocalTime(e.start, kLogTimeFormat) + " end=" + LocalTime(e.end, kLogTimeFormat) +
           " ended=" + e.ended + " login=" + e.login + " in=" + std::to_string(e.bytesIn) + " out=" + std::to_string(e.bytesOut) +
           " peer=" + e.peer + "\n";
}

void AppendSessionLog(const std::string& bbsDir, const std::string& line, long rotateAt) {
    // One write of one line with O_APPEND: lines never mix.
    const std::string path = bbsDir + "/sessions.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size >= rotateAt) {
        close(fd);
        RotateLog(path, kSessionLogsKept);
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    if (fd >= 0) {
        ssize_t ignored = write(fd, line.data(), line.size());
        (void)ignored;
        close(fd);
    }
}

}  // namespace tqnode
