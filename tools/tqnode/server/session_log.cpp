/*
 * Turns ended calls into log lines and keeps the log file bounded. SessionLog only decides: Record
 * either hands back a line for the caller to write or folds the call into counters, which
 * Summarise later turns into one line and resets. The free functions below deal with the file
 * itself, its path, size limit and rotation.
 */
#include "tools/tqnode/server/session_log.h"

#include <sys/stat.h>

#include <algorithm>

#include "tools/tqnode/base/log_text.h"

namespace tqnode {
namespace {

constexpr time_t kSummaryPeriod = 60;   // seconds between summaries at most
constexpr size_t kMaxAddresses = 4096;  // addresses told apart in one summary

}  // namespace

std::string SessionLogLine(const SessionLogEntry& e) {
    return "node=" + std::to_string(e.node) + " user=" + Quoted(e.user) +
           " start=" + LocalTime(e.start, kLogTimeFormat) + " end=" + LocalTime(e.end, kLogTimeFormat) +
           " ended=" + e.ended + " login=" + e.login + " in=" + std::to_string(e.bytesIn) + " out=" + std::to_string(e.bytesOut) +
           " peer=" + e.peer + (e.record.empty() ? "" : " record=" + e.record) + "\n";
}

BoundedLog::Limits SessionLogLimits(long rotateAt) {
    BoundedLog::Limits limits;
    limits.maxBytes = static_cast<uint64_t>(rotateAt);
    // The live file is one of those kept, so 10 leaves 9 moved aside, .1 to .9.
    limits.keep = kSessionLogsKept - 1;
    return limits;
}

std::string SessionLogPath(const std::string& bbsDir) { return bbsDir + "/sessions.log"; }

void RotateSessionLogWhenFull(const std::string& bbsDir, long rotateAt) {
    const std::string path = SessionLogPath(bbsDir);
    struct stat st {};
    // A symlink is never followed, nor moved: its lines are refused (log_appends.h).
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= rotateAt)
        MoveLogAside(path, static_cast<uint64_t>(rotateAt), kSessionLogsKept - 1);
}

void AppendSessionLog(const std::string& bbsDir, const std::string& line, long rotateAt) {
    BoundedLog(SessionLogPath(bbsDir), SessionLogLimits(rotateAt)).Append(line);
}

std::optional<std::string> SessionLog::Record(const SessionLogEntry& entry, const std::string& address) {
    // A stop is told once for each caller there, however many: those keep
    // their lines.
    if (entry.login != "none" || entry.node != 0 || entry.ended == "bbs-stopped") return SessionLogLine(entry);
    // Set by the first call counted since the last summary, so calls_ must still be 0 here; the
    // increment comes after.
    if (calls_ == 0) firstStart_ = entry.start;
    ++calls_;
    lastEnd_ = std::max(lastEnd_, entry.end);
    ++byEnding_[entry.ended];
    // With 4096 addresses held, a known one still counts up, but a new one only sets the flag, and
    // the summary says addresses=4096+.
    auto it = byAddress_.find(address);
    if (it != byAddress_.end()) ++it->second;
    else if (byAddress_.size() < kMaxAddresses) byAddress_[address] = 1;
    else moreAddresses_ = true;
    return std::nullopt;
}

std::optional<time_t> SessionLog::SummaryDue() const {
    if (calls_ == 0) return std::nullopt;
    // Measured from the first call's start, not its end: a call from 1000 to 1070 makes the
    // summary due at 1060, so at once.
    return firstStart_ + kSummaryPeriod;
}

std::optional<std::string> SessionLog::Summarise(time_t now, bool force) {
    if (calls_ == 0 || (!force && now < firstStart_ + kSummaryPeriod)) return std::nullopt;
    std::string ended;
    for (const auto& [how, count] : byEnding_) ended += (ended.empty() ? "" : ",") + how + ":" + std::to_string(count);
    // On a tie the first in map order wins.
    auto busiest = std::max_element(byAddress_.begin(), byAddress_.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
    std::string line = "calls=" + std::to_string(calls_) + " user=\"\" start=" + LocalTime(firstStart_, kLogTimeFormat) +
                       " end=" + LocalTime(lastEnd_, kLogTimeFormat) + " ended=" + ended + " login=none addresses=" +
                       std::to_string(byAddress_.size()) + (moreAddresses_ ? "+" : "");
    if (busiest != byAddress_.end())
        line += " busiest=" + busiest->first + " busiestCalls=" + std::to_string(busiest->second);
    // firstStart_ needs no reset, as Record overwrites it while calls_ is 0; lastEnd_ does,
    // because Record only ever raises it.
    calls_ = 0;
    byEnding_.clear();
    byAddress_.clear();
    moreAddresses_ = false;
    lastEnd_ = 0;
    return line + "\n";
}

}  // namespace tqnode
