/*
 * Appends lines to a log of limited size, opening and closing the file for each one under a mutex.
 * An append puts the note of earlier losses before its line, moves a full file aside, then writes
 * the text in one go. Two counts of losses last between calls: one only grows, the other returns
 * to zero once its note is written.
 */
#include "tools/tqnode/base/bounded_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tools/tqnode/base/files.h"
#include "tools/tqnode/base/log_text.h"

namespace tqnode {
namespace {

// A short write counts as a failure; the rest is not sent in a second write, which could land
// behind another writer's line.
bool WriteWhole(int fd, const std::string& text) {
    ssize_t n = write(fd, text.data(), text.size());
    return n == static_cast<ssize_t>(text.size());
}

}  // namespace

int OpenLogToAppend(const std::string& path, unsigned mode, std::string& why) {
    // O_NONBLOCK makes a FIFO without a reader fail at once instead of holding up the open;
    // O_NOFOLLOW yields the ELOOP told apart below.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  static_cast<mode_t>(mode));
    if (fd < 0) {
        why = errno == ELOOP ? "it is a symlink" : std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        close(fd);
        errno = 0;
        return -1;
    }
    return fd;
}

std::string LostLinesNote(uint64_t count, const std::string& why) {
    return "# tqnode " + LocalTime(time(nullptr), kLogTimeFormat) + ": " + std::to_string(count) +
           (count == 1 ? " line" : " lines") + " could not be written here (" + why + ")\n";
}

int BoundedLog::OpenFile(std::string& why) { return OpenLogToAppend(path_, limits_.mode, why); }

void MoveLogAside(const std::string& path, uint64_t maxBytes, int keep) {
    const std::string oldest = path + "." + std::to_string(keep);
    struct stat st {};
    // Looked at before the rotation, which removes the file whose size the message gives.
    const bool dropsOne = lstat(oldest.c_str(), &st) == 0;
    // RotateLog counts the live file too: for keep 9 it gets 10, drops path.9 and moves path.8
    // there.
    RotateLog(path, keep + 1);
    if (dropsOne)
        std::fprintf(stderr, "tqnode: %s reached %llu bytes and moved aside; %s, the oldest of %d kept, was dropped "
                     "with its %lld bytes\n", path.c_str(), static_cast<unsigned long long>(maxBytes),
                     oldest.c_str(), keep, static_cast<long long>(st.st_size));
}

// The file is full: it moves aside, and a new one is begun.
void BoundedLog::Rotate(int& fd) {
    close(fd);
    fd = -1;
    MoveLogAside(path_, limits_.maxBytes, limits_.keep);
    std::string why;
    fd = OpenFile(why);
}

bool BoundedLog::Append(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string why;
    int fd = OpenFile(why);
    std::string text;
    if (fd >= 0) {
        if (unnoted_ > 0) text = LostLinesNote(unnoted_, lostWhy_);
        text += line;
        struct stat st {};
        // Tested before the write, so a file one byte short of the limit still takes the whole
        // text and ends above it.
        if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= limits_.maxBytes) Rotate(fd);
    }
    // A short write sets no errno, so zero here tells it from a real error.
    errno = 0;
    bool written = fd >= 0 && WriteWhole(fd, text);
    if (!written && fd >= 0) why = errno ? std::strerror(errno) : "a short write";
    if (fd >= 0) close(fd);
    if (!written) {
        ++lost_;
        ++unnoted_;
        lostWhy_ = BaseName(path_) + ": " + why;
        return false;
    }
    unnoted_ = 0;
    return true;
}

std::string BoundedLog::LastProblem() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lostWhy_;
}

uint64_t BoundedLog::Lost() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
}

}  // namespace tqnode
