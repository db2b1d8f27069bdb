// The door of a call: started on its node, its output to the caller, its
// end (the process reaped, the rest of its output drained) and its record
// stored in the user base.
#include "tools/tqnode/server/server_loop.h"

#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "tools/tqnode/base/log_text.h"
#include "tools/tqnode/nodes/nodes_in_use.h"

namespace tqnode::serving {
namespace {

constexpr int kDoorOverrunSecs = 120;  // beyond the time left, a door is taken to be hung
constexpr auto kDrainAfterExit = std::chrono::seconds(5);

}  // namespace

// What a node's lock tells about the call on it.
LockFacts NodeFacts(const Session& s) {
    LockFacts facts = {{"pid", std::to_string(getpid())},
                       {"program", "tqnode serve"},
                       {"since", LocalTime(time(nullptr), kLogTimeFormat)},
                       {"peer", s.peer}};
    if (s.user) facts.push_back({"user", *s.user->Find("userName")});
    return facts;
}

void Server::StartDoorFor(Session& s) {
    s.doorDue = false;
    std::string how, error;
    s.caller->LockProfile();
    LockFacts facts = NodeFacts(s);
    AddDoorFacts(facts, options_.door.dos ? NodeKind::Dos : NodeKind::Linux, s.timeLeftSecs, time(nullptr));
    nodes_.Describe(s.node, s.id, facts);
    if (!s.door.Start(options_.door, s.node, nodes_.LockFd(s.node, s.id), *s.user, how, error)) {
        NodeOutOfOrder(s, error, how);
        return;
    }
    s.phase = Phase::Door;
    s.door.Input() += s.typeAhead;
    Wipe(s.typeAhead);
    s.killDeadline = Clock::now() + std::chrono::seconds(static_cast<int64_t>(s.timeLeftSecs) + kDoorOverrunSecs);
}

void Server::AcceptLine(Session& s) {
    if (s.door.AcceptLine(s.Connected())) s.door.WriteInput();  // what the caller typed while DOSBox started
}

void Server::OnDoorReadable(Session& s) {
    std::string output;
    DoorBridge::ReadResult result = s.door.ReadOutput(output);
    if (result == DoorBridge::ReadResult::Closed) {
        // The door's line closed: the door has ended (or dropped it).
        if (s.door.HasExited()) FinishDoor(s);
        return;
    }
    if (result == DoorBridge::ReadResult::Data && s.Connected()) s.caller->Send(output);
}

void Server::ReapChildren() {
    while (true) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        for (auto& session : sessions_) {
            Session& s = *session;
            if (s.door.Pid() != pid || s.door.HasExited()) continue;
            s.door.Exited(status);
            // DOSBox may have connected, sent the door's whole screen and
            // ended before this loop came round to its port (starting many
            // doors at once keeps it busy for seconds): the connection still
            // waits in the port's queue with every byte in it, so it is taken
            // now and drained like any other line.
            if (s.door.LineListenFd() >= 0) AcceptLine(s);
            if (s.door.LineFd() < 0) FinishDoor(s);
            else s.drainDeadline = Clock::now() + kDrainAfterExit;  // the rest of its output first
        }
    }
}

void Server::FinishDoor(Session& s) {
    DoorEnding ending = s.door.Finish(s.callerGone);
    if (!ending.error.empty()) LogError(s, ending.error);
    std::string error;
    if (ending.haveRecord && !users_.StoreSessionEnd(s.user->id, ending.record, error)) LogError(s, error);
    LogSession(s, stopping_ ? "bbs-stopped" : ending.how);
    ReleaseNode(s);
    if (stopping_) {
        // The caller has been told already: hung up once that has gone.
        if (s.Connected()) CloseAfterWords(s);
        else s.phase = Phase::Done;
    } else if (s.Connected()) {
        if (ending.haveRecord) {
            Say(s, Farewell(ending.record.timeLeftSecs()));
        } else {
            Say(s, "\r\nThe door could not run. Goodbye!\r\n");
        }
        CloseAfterWords(s);
    } else {
        s.phase = Phase::Done;
    }
}

}  // namespace tqnode::serving
