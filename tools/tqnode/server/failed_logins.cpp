#include "tools/tqnode/server/failed_logins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/tqnode/base/files.h"
#include "tools/tqnode/base/log_text.h"

namespace tqnode {

std::string PrintableName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::string FailedLoginLine(const FailedLogin& f) {
    return LocalTime(f.when, kLogTimeFormat) + " failed-login address=" + f.address + " name=\"" +
           PrintableName(f.name) + "\" why=" + f.why + " via=" + f.via + "\n";
}

bool FailedLoginLog::Write(const FailedLogin& failure, std::string& error) {
    if (path_.empty()) return true;
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0 && st.st_size >= kMostBytes) RotateLog(path_, kKeep);
    int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    std::string line = FailedLoginLine(failure);
    ssize_t n = write(fd, line.data(), line.size());
    int saved = errno;
    close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        error = "cannot write " + path_ + ": " + std::strerror(n < 0 ? saved : ENOSPC);
        return false;
    }
    return true;
}

}  // namespace tqnode
