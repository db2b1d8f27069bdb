// A call's end: what is still queued for the caller, a caller that stops
// reading, last words, the session log's line and the node given back.
#include "tools/tqnode/server/server_loop.h"

#include <algorithm>
#include <ctime>

#include "tools/tqnode/server/session_log.h"

namespace tqnode::serving {
namespace {

constexpr auto kHangupGrace = std::chrono::seconds(30);  // a door whose caller left gets this long to end
constexpr auto kCloseLinger = std::chrono::seconds(10);  // last words to a caller

}  // namespace

void Server::FlushCaller(Session& s, Clock::time_point now) {
    if (!s.Connected()) return;
    size_t before = s.caller->PendingOutput();
    if (!s.caller->Flush()) {
        CallerGone(s);
        return;
    }
    s.pendingAfterFlush = s.caller->PendingOutput();
    if (s.pendingAfterFlush < before) s.outputMovedAt = now;
    if (s.pendingAfterFlush == 0 && s.phase == Phase::Closing) CloseCaller(s);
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

void Server::LogSession(const Session& s, const std::string& how) {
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
    sessionLog_->Record(entry, s.addressKey);
}

}  // namespace tqnode::serving
