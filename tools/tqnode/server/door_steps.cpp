// The door of a call: started on its node, its output to the caller, its
// end (the process reaped, the rest of its output drained) and its record
// stored in the user base.
#include "tools/tqnode/server/server_loop.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "tools/tqnode/base/log_text.h"
#include "tools/tqnode/nodes/node_log.h"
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

// The door's files are laid out by the disk's thread (a slow disk keeps no
// one else waiting); its process starts on the loop, in a later turn.
void Server::StartDoorFor(Session& s) {
    s.preparing = true;
    s.caller->LockProfile();
    LockFacts facts = NodeFacts(s);
    AddDoorFacts(facts, options_.door.dos ? NodeKind::Dos : NodeKind::Linux, s.timeLeftSecs, time(nullptr));
    nodes_.Describe(s.node, s.id, facts);
    DoorInfo record;
    std::string problems;
    FillDropFile(*s.user, record, problems);
    if (!problems.empty())
        std::fprintf(stderr, "tqnode: node %d: user %s: %s", s.node, Quoted(*s.user->Find("userName")).c_str(),
                     problems.c_str());
    record.localMode() = 0;
    record.setBaudRate(options_.door.baud);
    DiskFor(s, [this, settings = options_.door, node = s.node, record] {
        PreparedDoor prepared;
        std::string how, error;
        bool ready = PrepareDoor(settings, node, record, prepared, how, error);
        if (ready) logAppends_.Rotated(prepared.nodeLogPath, kNodeLogsKept);  // lines of the last call waiting for room
        return std::function<void(Session&)>([this, ready, prepared, how, error](Session& s) {
            s.preparing = false;
            if (s.phase != Phase::Login || !s.doorDue) return;  // the call has ended meanwhile
            if (!ready) {
                s.doorDue = false;
                NodeOutOfOrder(s, error, how);
                return;
            }
            s.prepared = prepared;
            s.launchDue = true;
            steps_.Add(s.id);
        });
    });
}

void Server::LaunchDoor(Session& s) {
    s.launchDue = false;
    s.doorDue = false;
    std::string how, error;
    if (!s.door.Launch(options_.door, s.prepared, nodes_.LockFd(s.node, s.id), how, error)) {
        NodeOutOfOrder(s, error, how);
        return;
    }
    s.phase = Phase::Door;
    doorOf_[s.door.Pid()] = s.id;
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
        auto door = doorOf_.find(pid);
        if (door == doorOf_.end()) continue;
        Session* found = FindSession(door->second);
        doorOf_.erase(door);
        if (!found || found->door.Pid() != pid || found->door.HasExited()) continue;
        Session& s = *found;
        Touch(s);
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

// The door has ended: the caller hears the time left at once; the record
// goes to the user base's writer, and the session's line, the node and the
// account wait for its answer (a record that could not be stored is kept,
// and the node's drop file, which holds it, must not be written over first).
void Server::FinishDoor(Session& s) {
    DoorEnding ending = s.door.Finish(s.callerGone);
    if (!ending.error.empty()) LogError(s, ending.error);
    std::string how = stopping_ ? "bbs-stopped" : ending.how;
    if (ending.haveRecord && s.user) {
        int64_t id = s.user->id;
        std::string name = *s.user->Find("userName");
        std::string dropFile = s.door.DropFilePath(), nodeLog = s.door.NodeLogPath();
        int node = s.node;
        DoorInfo record = ending.record;
        s.lineDue = true;  // the caller is hung up once the record and the line are written
        WriteFor(s, [this, id, name, dropFile, nodeLog, node, record, how](UserBase& base, UnsavedRecords& unsaved) {
            std::string error, keptAt;
            std::vector<UnsavedRecords::Dropped> dropped;
            UserBase::Outcome outcome = base.StoreSessionEnd(id, name, record, error);
            if (outcome == UserBase::Outcome::Done) unsaved.Supersede(id, dropped);
            if (outcome == UserBase::Outcome::Failed)
                keptAt = unsaved.Keep({id, name, node, time(nullptr), record, ""}, dropFile);
            return std::function<void(Session&)>(
                [this, outcome, error, keptAt, dropped, nodeLog, name, id, how](Session& s) {
                    ReportUnsaved(dropped);
                    std::string said;
                    std::string when = "tqnode: " + LocalTime(time(nullptr), kLogTimeFormat) + " ";
                    if (outcome == UserBase::Outcome::Gone) {
                        said = "account-gone";
                        NodeLog(nodeLog, when + "the account of this call, " + Quoted(name) + " (id " +
                                             std::to_string(id) + "), is no longer in the user base (deleted or "
                                             "renamed): nothing of the call is stored");
                    } else if (outcome == UserBase::Outcome::Failed) {
                        said = "unsaved";
                        unsavedKept_ = true;
                        LogError(s, error);
                        NodeLog(nodeLog, when + "the record of this call could not be stored (" + error + "); it is kept " +
                                             (keptAt.empty() ? "in the server's memory" : "in " + keptAt) +
                                             " and stored when the user base can be written again");
                    }
                    LogSession(s, how, said);
                    ReleaseNode(s);
                });
        });
    } else {
        LogSession(s, how);
        ReleaseNode(s);
    }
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
