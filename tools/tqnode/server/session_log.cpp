#include "tools/tqnode/server/session_log.h"

#include <algorithm>
#include <cstdio>

#include "tools/tqnode/base/log_text.h"
#include "tools/tqnode/base/output_lines.h"

namespace tqnode {
namespace {

constexpr time_t kSummaryPeriod = 60;   // seconds between summaries at most
constexpr size_t kMaxAddresses = 4096;  // addresses told apart in one summary

}  // namespace

std::string SessionLogLine(const SessionLogEntry& e) {
    return "node=" + std::to_string(e.node) + " user=" + Quoted(e.user) +
           " start=" + LocalTime(e.start, kLogTimeFormat) + " end=" + LocalTime(e.end, kLogTimeFormat) +
           " ended=" + e.ended + " login=" + e.login + " in=" + std::to_string(e.bytesIn) + " out=" + std::to_string(e.bytesOut) +
           " peer=" + e.peer + "\n";
}

BoundedLog::Limits SessionLogLimits(long rotateAt) {
    BoundedLog::Limits limits;
    limits.maxBytes = static_cast<uint64_t>(rotateAt);
    limits.keep = kSessionLogsKept - 1;
    return limits;
}

void AppendSessionLog(const std::string& bbsDir, const std::string& line, long rotateAt) {
    BoundedLog(bbsDir + "/sessions.log", SessionLogLimits(rotateAt)).Append(line);
}

SessionLog::SessionLog(const std::string& bbsDir) : file_(bbsDir + "/sessions.log", SessionLogLimits()) {}

void SessionLog::Write(const std::string& line) {
    const bool wasLosing = losing_;
    losing_ = !file_.Append(line);
    // Said once when lines start to be lost; the file itself says how many
    // once it takes lines again.
    if (losing_ && !wasLosing)
        std::fprintf(stderr, "tqnode: %s cannot be written (%s): its lines are lost until it can\n",
                     file_.Path().c_str(), file_.LastProblem().c_str());
    PrintOut(line);  // the sysop watching the server sees each call as it ends
}

void SessionLog::Record(const SessionLogEntry& entry, const std::string& address) {
    // A stop is told once for each caller there, however many: those keep
    // their lines.
    if (entry.login != "none" || entry.node != 0 || entry.ended == "bbs-stopped") {
        Write(SessionLogLine(entry));
        return;
    }
    if (calls_ == 0) firstStart_ = entry.start;
    ++calls_;
    lastEnd_ = std::max(lastEnd_, entry.end);
    ++byEnding_[entry.ended];
    auto it = byAddress_.find(address);
    if (it != byAddress_.end()) ++it->second;
    else if (byAddress_.size() < kMaxAddresses) byAddress_[address] = 1;
    else moreAddresses_ = true;
}

void SessionLog::Summarise(time_t now, bool force) {
    if (calls_ == 0 || (!force && now - firstStart_ < kSummaryPeriod)) return;
    std::string ended;
    for (const auto& [how, count] : byEnding_) ended += (ended.empty() ? "" : ",") + how + ":" + std::to_string(count);
    auto busiest = std::max_element(byAddress_.begin(), byAddress_.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
    std::string line = "calls=" + std::to_string(calls_) + " user=\"\" start=" + LocalTime(firstStart_, kLogTimeFormat) +
                       " end=" + LocalTime(lastEnd_, kLogTimeFormat) + " ended=" + ended + " login=none addresses=" +
                       std::to_string(byAddress_.size()) + (moreAddresses_ ? "+" : "");
    if (busiest != byAddress_.end())
        line += " busiest=" + busiest->first + " busiestCalls=" + std::to_string(busiest->second);
    Write(line + "\n");
    calls_ = 0;
    byEnding_.clear();
    byAddress_.clear();
    moreAddresses_ = false;
    lastEnd_ = 0;
}

}  // namespace tqnode
