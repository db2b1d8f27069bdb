// A log file that stays within a size. A file that has reached its limit
// moves aside before the next line (path.1, path.2 ... the oldest dropped,
// as RotateLog does), so no line is ever split; the line that says what was
// dropped goes to standard error, the server's own messages. A line that
// cannot be written (the file cannot be opened, the disk is full) is
// counted, and the next line written is preceded by one that says how many
// were lost. The file is opened for each line, so that a sysop who moves it
// away gets a new one; never through a symlink, and made readable by the
// owner's group alone (0640, unless told otherwise). Any thread may append.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tqnode {

// Moves the log at `path` aside as a full BoundedLog does (path.1 ...
// path.keep, the oldest dropped), telling on standard error what went with
// the oldest; `maxBytes` is the size it had reached, for the telling.
void MoveLogAside(const std::string& path, uint64_t maxBytes, int keep);

// Opens `path` to append a log's lines: made with `mode` when missing, never
// through a symlink, refused when it is not a regular file. -1 when it
// cannot be, with why; errno is then open's (0 for a file not regular).
int OpenLogToAppend(const std::string& path, unsigned mode, std::string& why);

// The line that stands in a log before the next one written there for the
// `count` lines that could not be.
std::string LostLinesNote(uint64_t count, const std::string& why);

class BoundedLog {
public:
    struct Limits {
        uint64_t maxBytes = 1u << 20;  // one file's size, reached, before it moves aside
        int keep = 9;                  // older files kept beside it
        unsigned mode = 0640;          // a new file's
    };
    BoundedLog(std::string path, Limits limits) : path_(std::move(path)), limits_(limits) {}
    BoundedLog(const BoundedLog&) = delete;
    BoundedLog& operator=(const BoundedLog&) = delete;

    // One line, newline included, written with one write (O_APPEND), so
    // that the lines of several writers never mix. False when it was lost.
    bool Append(const std::string& line);

    const std::string& Path() const { return path_; }
    uint64_t Lost();  // lines that could not be written, so far
    std::string LastProblem();  // why the last one lost was

private:
    int OpenFile(std::string& why);
    void Rotate(int& fd);

    std::mutex mutex_;
    std::string path_;
    Limits limits_;
    uint64_t lost_ = 0, unnoted_ = 0;
    std::string lostWhy_;
};

}  // namespace tqnode
