// Lines for the server's log files (sessions.log, the nodes' logs),
// appended from the disk's thread alone. Each goes whole, with one write
// with O_APPEND, so that the lines of several writers never mix; a file is
// never written through a symlink, and one made here is readable by the
// owner's group alone (0640). A line the disk has no room for (ENOSPC,
// EDQUOT, EIO) waits, in order, and goes with the next line or at the next
// Retry; one that cannot be written for any other reason (a symlink, its
// directory gone) is lost, and standard error says so once, when a file
// starts to lose lines. At most kWaitingLines wait; beyond them the oldest
// go, and standard error says how many once the disk takes lines again.
// The next line that reaches a file that lost lines is preceded by one that
// says how many were lost there, and why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace tqnode {

class LogAppends {
public:
    static constexpr size_t kWaitingLines = 4096;

    // False when lines are left waiting.
    bool Append(const std::string& path, const std::string& line);
    bool Retry();
    bool Waiting() const { return !waiting_.empty(); }

    // `path` has been moved on (RotateLog with `keep`): the lines waiting
    // for it and for its older copies follow them.
    void Rotated(const std::string& path, int keep);

private:
    struct Line {
        std::string path, text;
    };
    // Lines of one file lost and not yet noted in it.
    struct Lost {
        uint64_t lines = 0;
        std::string why;
        bool told = false;  // on standard error
    };
    void Lose(const std::string& path, const std::string& why, bool tell);

    std::deque<Line> waiting_;
    std::map<std::string, Lost> lost_;  // by path
    size_t dropped_ = 0;
};

}  // namespace tqnode
