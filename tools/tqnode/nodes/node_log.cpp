#include "tools/tqnode/nodes/node_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "tools/tqnode/base/files.h"

namespace tqnode {

void BeginNodeLog(const std::string& path, const std::string& header) {
    RotateLog(path, kNodeLogsKept);
    AppendNodeLog(path, header);
}

void AppendNodeLog(const std::string& path, const std::string& line) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return;  // the door's start says so when it cannot open it either
    std::string text = line + "\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

}  // namespace tqnode
