// Lines for the server's log files (sessions.log, the nodes' logs),
// appended from the disk's thread alone. Each goes whole, with one write
// with O_APPEND, so that the lines of several writers never mix. A line the
// disk has no room for (ENOSPC, EDQUOT, EIO) waits, in order, and goes with
// the next line or at the next Retry; one that cannot be written for any
// other reason (its directory gone) is dropped, as it always was. At most
// kWaitingLines wait; beyond them the oldest go, and standard error says
// how many once the disk takes lines again.
#pragma once

#include <cstddef>
#include <deque>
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
    std::deque<Line> waiting_;
    size_t dropped_ = 0;
};

}  // namespace tqnode
