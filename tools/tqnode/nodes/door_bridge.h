// The door of one call and the line between it and the server: the node's
// files laid out, the drop file written from the user's record, the door
// started (the Linux build on a socket pair, or the DOS build in DOSBox on a
// loopback TCP connection that DOSBox makes to a port of its own), the bytes
// each way, and at the end the drop file read back and how the door ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "kit/lifecycle/door_info.h"
#include "tools/tqnode/nodes/dos_node.h"
#include "tools/tqnode/nodes/node_files.h"

namespace tqnode {

struct DoorSettings {
    std::string bbsDir;     // absolute
    std::string driveRoot;  // the Linux directory drive C: stands for
    std::string door;       // --door, or empty for the default
    int baud = 38400;
    bool dos = false;       // the DOS build in DOSBox
    std::string dosExe;     // TQSTATS.EXE
    std::string dosbox;
    int niceness = 0;       // how much nicer than this process the door (or DOSBox) runs
};

// What a door's start writes to disk, done before it: the node's files laid
// out, the drop file written from the record, the node's log begun (the
// logs of earlier calls moved on), the node's directory for its console.
// It touches nothing but files and may run on a thread of its own, so that
// a slow disk keeps no one else waiting.
struct PreparedDoor {
    bool dos = false;
    std::string bbsDir;
    int node = 0;
    NodePaths paths;
    DosNode dosNode;
    FileStamp dropFileWritten;  // the drop file as written here
    std::string nodeLogPath;    // logs/node<n>.log
    std::string consolePath;    // the Linux door's console socket; empty: none could be offered
};

// False with the session log's `how` (node-error) and a message.
bool PrepareDoor(const DoorSettings& settings, int node, const DoorInfo& record, PreparedDoor& prepared,
                 std::string& how, std::string& error);

struct DoorEnding {
    std::string how;  // for the session log: normal, carrier-lost, door-exit-N...
    bool haveRecord = false;
    DoorInfo record;  // the drop file the door wrote back, when haveRecord
    std::string error;
};

class DoorBridge {
public:
    DoorBridge() = default;
    ~DoorBridge() { CloseLine(); }
    DoorBridge(const DoorBridge&) = delete;
    DoorBridge& operator=(const DoorBridge&) = delete;

    // Lays out the node, writes the drop file record made by the caller
    // (tqnode door) as it stands and starts the door, which keeps the node's
    // lock `lockFd` while it runs; a Linux door offers its console in the
    // node's directory (nodes_in_use.h). False with the session log's `how`
    // (node-error, door-not-started) and a message otherwise.
    bool Start(const DoorSettings& settings, int node, int lockFd, const DoorInfo& record, std::string& how,
               std::string& error);
    // The door's start after PrepareDoor: its line and its process. False
    // with `how` (node-error, door-not-started) and a message.
    bool Launch(const DoorSettings& settings, const PreparedDoor& prepared, int lockFd, std::string& how,
                std::string& error);

    pid_t Pid() const { return pid_; }
    time_t StartedAt() const { return startedAt_; }  // 0: the door was not started
    int LineFd() const { return lineFd_; }
    int LineListenFd() const { return lineListenFd_; }

    // DOSBox's connection to the line's port; kept only while the caller is
    // still there. True when the line is now connected. Only a connection
    // that DOSBox's process itself holds is the line (loopback_peer.h); any
    // other is closed, the first of them logged, and the port stays open.
    // One whose peer has closed before it could be looked at is kept aside
    // and becomes the line if DOSBox ends without a connection of its own
    // (it connected, sent all and ended before this was called).
    bool AcceptLine(bool callerPresent);

    enum class ReadResult { Nothing, Data, Closed };
    // The door's output, appended to `out` as it sent it. Closed: the door
    // closed its line (it has ended or dropped it); the line is closed here too.
    ReadResult ReadOutput(std::string& out);

    // What the caller typed, waiting for the door.
    std::string& Input() { return input_; }
    const std::string& Input() const { return input_; }
    // Writes what it can of Input() to the door.
    void WriteInput();

    void CloseLine();

    // The door's process ended with `status` (from waitpid).
    void Exited(int status) {
        exited_ = true;
        waitStatus_ = status;
    }
    bool HasExited() const { return exited_; }

    // SIGTERM first, SIGKILL after: for a door that outlives its caller or time.
    void Kill();
    // SIGTERM, the next Kill a SIGKILL: the server is stopping.
    void Terminate();
    void Signal(int signal);

    // After the door's exit: the line closed, the drop file read back, how it
    // ended. `callerGone`: the caller hung up during the door.
    DoorEnding Finish(bool callerGone);

    // The node's log of this call, and the drop file the door writes back.
    const std::string& NodeLogPath() const { return nodeLogPath_; }
    const std::string& DropFilePath() const { return paths_.dropFilePath; }

    uint64_t BytesIn() const { return bytesIn_; }    // caller to door
    uint64_t BytesOut() const { return bytesOut_; }  // door to caller, as the door sent them

private:
    bool StartLinuxDoor(const DoorSettings& settings, int node, int lockFd, int pair[2], const std::string& consolePath,
                        std::string& error);
    bool StartDosDoor(const DoorSettings& settings, int lockFd, std::string& error);
    void TakeLine(int fd, bool callerPresent);
    void RefuseLine(int fd, const std::string& peer, const std::string& why);

    bool dos_ = false;
    std::string bbsDir_;
    int node_ = 0;
    NodePaths paths_;
    DosNode dosNode_;
    FileStamp dropFileWritten_;  // the drop file as this server wrote it
    pid_t pid_ = -1;
    time_t startedAt_ = 0;
    int lineFd_ = -1;        // our end of the door's line
    int lineListenFd_ = -1;  // DOSBox: the loopback port its serial port connects to, until it does
    int closedPeerFd_ = -1;  // DOSBox: a connection whose peer closed before it could be told whose
    bool closedPeerTwice_ = false;  // more than one such: none of them is taken
    bool refusalLogged_ = false;
    std::string nodeLogPath_;  // logs/node<n>.log: the door's output and this call's lines of ours
    std::string input_;
    bool exited_ = false;
    int waitStatus_ = 0;
    bool killSent_ = false;
    uint64_t bytesIn_ = 0, bytesOut_ = 0;
};

}  // namespace tqnode
