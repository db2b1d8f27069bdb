// A call's end: what is still queued for the caller, a caller that stops
// reading, last words, the session log's line and the node given back.
#include "tools/tqnode/server/server_loop.h"

#include <algorithm>
#include <ctime>

#include "tools/tqnode/base/output_lines.h"
#include "tools/tqnode/server/session_log.h"

namespace tqnode::serving {
namespace {

constexpr auto kHangupGrace = std::chrono::seconds(30);  // a door whose caller left gets this long to end
constexpr auto kCloseLinger = std::chrono::seconds(10);  // last words to a caller
constexpr auto kRetrySessionLog = std::chrono::seconds(5);

}  // namespace

// While a lookup or a login that takes a moment is under way, the echo of
// the Enter waits for the answer and goes with it in one write: sent alone,
// its segment unacknowledged would hold the answer back (Nagle) until the
// caller's delayed acknowledgement, tens of milliseconds later. A login that
// waits longer for the user base lets it go with the notice that says so.
bool Server::HoldsOutput(const Session& s) const {
    return s.phase == Phase::Login && (s.lookingUp || (s.admitting && s.busyNoticeAt != Clock::time_point{}));
}

void Server::FlushCaller(Session& s, Clock::time_point now) {
    if (!s.Connected() || HoldsOutput(s)) return;
    size_t before = s.caller->PendingOutput();
    if (!s.caller->Flush()) {
        CallerGone(s);
        return;
    }
    s.pendingAfterFlush = s.caller->PendingOutput();
    if (s.pendingAfterFlush < before) s.outputMovedAt = now;
    if (s.pendingAfterFlush == 0 && s.phase == Phase::Closing && !s.lineDue) CloseCaller(s);
}

// A caller whose output does not move is not reading: after the stall time
// the connection goes, in whatever phase.
void Server::WatchOutput(Session& s, Clock::time_point now) {
    if (!s.Connected() || s.caller->PendingOutput() == 0) {
        s.outputWaiting = false;
        return;
    }
    if (!s.outputWaiting) {
        s.outputWaiting = true;
        s.outputMovedAt = now;
        return;
    }
    if (now - s.outputMovedAt < std::chrono::seconds(options_.stallTimeoutSecs)) return;
    if (s.phase == Phase::Closing) CloseCaller(s);
    else CallerGone(s, "output-stalled");
}

void Server::CloseCaller(Session& s) {
    s.caller->Close();
    if (s.phase == Phase::Closing) s.phase = Phase::Done;
}

void Server::CallerGone(Session& s, const std::string& howAtLogin) {
    s.callerGone = true;
    s.caller->Close();
    switch (s.phase) {
    case Phase::Login:
        LeaveLogin(s);
        Wipe(s.typeAhead);
        LogSession(s, howAtLogin);
        ReleaseNode(s);
        s.phase = Phase::Done;
        break;
    case Phase::Door:
        // Carrier lost: the door's line goes dead too.
        s.door.CloseLine();
        s.door.Input().clear();
        if (s.door.HasExited()) FinishDoor(s);
        else s.killDeadline = std::min(s.killDeadline, Clock::now() + kHangupGrace);
        break;
    case Phase::Closing:
        s.phase = Phase::Done;
        break;
    case Phase::Done:
        break;
    }
}

// The call ends before (or without) the door: last words, the session log's
// line, the node free again.
void Server::EndCall(Session& s, const std::string& words, const std::string& how) {
    LeaveLogin(s);
    Wipe(s.typeAhead);
    Say(s, words);
    LogSession(s, how);
    ReleaseNode(s);
    CloseAfterWords(s);
}

void Server::NodeOutOfOrder(Session& s, const std::string& error, const std::string& how) {
    LogError(s, error);
    EndCall(s, "Sorry, this node is out of order. Please call again later.\r\n", how);
}

void Server::CloseAfterWords(Session& s) {
    s.phase = Phase::Closing;
    s.closeDeadline = Clock::now() + kCloseLinger;
    FlushCaller(s, Clock::now());
}

// The node, and the account's and the address's places among the calls
// they may have on nodes at once.
void Server::ReleaseNode(Session& s) {
    nodes_.Release(s.node, s.id);
    if (s.holdsAddressPlace) {
        s.holdsAddressPlace = false;
        auto held = doorsOfAddress_.find(s.addressKey);
        if (held != doorsOfAddress_.end()) {
            --held->second.calls;
            if (s.guest) --held->second.guests;
            if (held->second.calls <= 0) doorsOfAddress_.erase(held);
        }
    }
    if (s.heldAccount == 0) return;
    auto held = callsOfAccount_.find(s.heldAccount);
    if (held != callsOfAccount_.end() && --held->second <= 0) callsOfAccount_.erase(held);
    s.heldAccount = 0;
}

// The line goes to sessions.log through the disk's thread (which keeps it for
// later when the disk is full), then to standard output; the caller is hung
// up after that.
void Server::LogSession(Session& s, const std::string& how, const std::string& record) {
    SessionLogEntry entry;
    entry.node = s.node;
    entry.user = s.user ? *s.user->Find("userName") : s.loggedUser;
    entry.start = s.door.StartedAt() ? s.door.StartedAt() : s.connectedAt;
    entry.end = time(nullptr);
    entry.ended = how;
    entry.login = s.dialogue ? s.dialogue->LoginKind() : "none";
    entry.bytesIn = s.door.BytesIn();
    entry.bytesOut = s.door.BytesOut();
    entry.peer = s.peer;
    entry.record = record;
    std::optional<std::string> line = sessionLog_.Record(entry, s.addressKey);
    if (!line) {  // no name tried: counted for the next summary, no line to wait for
        SetSummaryTimer(Clock::now());
        return;
    }
    s.lineDue = true;
    DiskFor(s, [this, line = *line] {
        bool written = WriteSessionLine(line);
        return std::function<void(Session&)>([this, line, written](Session& s) {
            SessionLineWritten(line, written);
            s.lineDue = false;
            if (s.phase == Phase::Closing && s.Connected() && s.caller->PendingOutput() == 0) CloseCaller(s);
        });
    });
}

// On the disk's thread: a line of sessions.log, the log moved aside first
// when it is full. False when it waits for room on the disk.
bool Server::WriteSessionLine(const std::string& line) {
    RotateSessionLogWhenFull(dir_);
    return logAppends_.Append(SessionLogPath(dir_), line);
}

// Back on the loop: the line is on standard output too, after the disk has
// it (or keeps it waiting for room).
void Server::SessionLineWritten(const std::string& line, bool written) {
    logsBehind_ = !written;
    if (!written) nextRetry_ = std::min(nextRetry_, Clock::now() + kRetrySessionLog);
    PrintOut(line);  // the sysop watching the server sees each call as it ends
}

// The summary of the calls that got no line, once it is due (at once with
// `force`), written as a call's line is; then the timer for the next one.
void Server::SummariseCalls(Clock::time_point now, bool force) {
    if (std::optional<std::string> line = sessionLog_.Summarise(time(nullptr), force)) {
        disk_.Submit([this, line = *line] {
            bool written = WriteSessionLine(line);
            return DoneQueue::Done([this, line, written] { SessionLineWritten(line, written); });
        });
    }
    SetSummaryTimer(now);
}

// The summary's time as a timer of the loop's (the server's own, id 0),
// set once for each summary: every call counted for it comes here.
void Server::SetSummaryTimer(Clock::time_point now) {
    std::optional<time_t> due = sessionLog_.SummaryDue();
    if (!due) {
        summaryAt_ = Clock::time_point::max();
        return;
    }
    if (summaryAt_ != Clock::time_point::max() && *due == summaryDue_) return;
    summaryDue_ = *due;
    summaryAt_ = now + std::chrono::seconds(std::max<time_t>(0, *due - time(nullptr)));
    timers_.push({summaryAt_, kServerTimer});
}

}  // namespace tqnode::serving
