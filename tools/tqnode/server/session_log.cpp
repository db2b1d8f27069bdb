#include "tools/tqnode/server/session_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "tools/tqnode/base/files.h"

namespace tqnode {

std::string LocalTime(time_t t, const char* format) {
    struct tm parts {};
    localtime_r(&t, &parts);
    char buffer[64];
    strftime(buffer, sizeof buffer, format, &parts);
    return buffer;
}

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c < 0x20 || c == 0x7F) out += '?';
        else out += static_cast<char>(c);
    }
    return out + "\"";
}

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

void BeginNodeLog(const std::string& path, const std::string& header) {
    RotateLog(path, kNodeLogsKept);
    AppendNodeLog(path, header);
}

void AppendNodeLog(const std::string& path, const std::string& line) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;  // the door's start says so when it cannot open it either
    std::string text = line + "\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

}  // namespace tqnode
