/*
 * Starts the door of a node, carries bytes between it and the caller, and works out how the call
 * ended. PrepareDoor writes the node's files and fills a PreparedDoor without touching a bridge;
 * Launch copies that into the bridge and starts the program. A Linux door has its line at once,
 * one end of a socket pair, while DOSBox connects later to a loopback port, where AcceptLine picks
 * it up. ReadOutput and WriteInput then work on the same lineFd_. Finish comes last and needs the
 * door's wait status in place.
 */
#include "tools/tqnode/nodes/door_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host/cp437.h"
#include "tools/tqnode/nodes/door_runner.h"
#include "tools/tqnode/base/files.h"
#include "tools/tqnode/nodes/loopback_peer.h"
#include "tools/tqnode/nodes/nodes_in_use.h"
#include "tools/tqnode/base/log_text.h"
#include "tools/tqnode/nodes/node_log.h"

namespace tqnode {
namespace {

// Setting -1 makes a second call do nothing, so the closing paths may overlap.
void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

bool PrepareDoor(const DoorSettings& settings, int node, const DoorInfo& record, PreparedDoor& prepared,
                 std::string& how, std::string& error) {
    // Stands for each early return below and is cleared only on success.
    how = "node-error";
    prepared = PreparedDoor{};
    prepared.dos = settings.dos;
    prepared.bbsDir = settings.bbsDir;
    prepared.node = node;
    if (!PrepareNode(settings.bbsDir, node, settings.driveRoot, prepared.paths, error)) return false;
    if (settings.dos) {
        // The node's files as DOSBox sees them; the line's port comes later.
        if (!PrepareDosNode(settings.bbsDir, node, prepared.paths.configPath, prepared.paths.comNumber, settings.dosExe,
                            prepared.dosNode, error))
            return false;
        // From here on the DOS node's own paths count: the drop file is written and stamped there.
        prepared.paths = prepared.dosNode.paths;
    }
    if (!WriteDropFile(prepared.paths, record, error)) return false;
    // Finish compares against this stamp to see whether the door touched the file, so nothing of
    // ours may write it after this.
    StampOf(prepared.paths.dropFilePath, prepared.dropFileWritten);
    MakeDirectories(settings.bbsDir + "/logs");
    prepared.nodeLogPath = settings.bbsDir + "/logs/node" + std::to_string(node) + ".log";
    // The record holds the user's name in CP437; the log line gets it as UTF-8.
    BeginNodeLog(prepared.nodeLogPath,
                 "tqnode: " + LocalTime(time(nullptr), kLogTimeFormat) + " node " + std::to_string(node) +
                     ", " + hostpc::Cp437ToUtf8(std::string(reinterpret_cast<const char*>(record.userName().chars), record.userName().length)) +
                     ": " + (settings.dos ? "DOSBox " + settings.dosbox + ", " + settings.dosExe : DefaultDoorPath(settings.door)));
    if (!settings.dos) {
        std::string consoleError;
        // A failure here costs only the console: consolePath stays empty and the call goes on.
        if (MakeNodeDirectory(settings.bbsDir, node, consoleError)) prepared.consolePath = ConsoleSocketPath(settings.bbsDir, node);
        else std::fprintf(stderr, "tqnode: node %d: %s; the door runs without a console\n", node, consoleError.c_str());
    }
    how.clear();
    return true;
}

bool DoorBridge::Start(const DoorSettings& settings, int node, int lockFd, const DoorInfo& record, std::string& how,
                       std::string& error) {
    PreparedDoor prepared;
    // Launch runs only after a full preparation, so `how` and `error` tell of the first step that
    // failed.
    return PrepareDoor(settings, node, record, prepared, how, error) && Launch(settings, prepared, lockFd, how, error);
}

bool DoorBridge::Launch(const DoorSettings& settings, const PreparedDoor& prepared, int lockFd, std::string& how,
                        std::string& error) {
    how = "node-error";
    dos_ = prepared.dos;
    bbsDir_ = prepared.bbsDir;
    node_ = prepared.node;
    paths_ = prepared.paths;
    dosNode_ = prepared.dosNode;
    dropFileWritten_ = prepared.dropFileWritten;
    nodeLogPath_ = prepared.nodeLogPath;
    // The Linux door's line, a socket pair; DOSBox's comes with DOSBox.
    int pair[2] = {-1, -1};
    // For a DOS door both ends stay -1. A failure here leaves `how` at "node-error", unlike a
    // failed start below.
    if (!settings.dos && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    startedAt_ = time(nullptr);
    // StartLinuxDoor takes over both ends of the pair and closes them itself when the start fails.
    if (!(settings.dos ? StartDosDoor(settings, lockFd, error)
                       : StartLinuxDoor(settings, node_, lockFd, pair, prepared.consolePath, error))) {
        how = "door-not-started";
        return false;
    }
    how.clear();
    return true;
}

// The door on the far end of a socket pair, ours the near one.
bool DoorBridge::StartLinuxDoor(const DoorSettings& settings, int node, int lockFd, int pair[2],
                                const std::string& consolePath, std::string& error) {
    DoorLaunch launch;
    launch.doorPath = DefaultDoorPath(settings.door);
    launch.node = node;
    launch.systemDir = paths_.systemDir;
    launch.statsDir = paths_.statsDir;
    launch.driveRoot = settings.driveRoot;
    launch.comNumber = paths_.comNumber;
    launch.lineFd = pair[1];
    launch.logPath = nodeLogPath_;
    launch.lockFd = lockFd;
    launch.niceness = settings.niceness;
    launch.consolePath = consolePath;
    pid_ = StartDoor(launch, error);
    // Closed whether or not the start worked: with a copy open here, reads on our end would not
    // see the end of the stream when the door exits.
    close(pair[1]);
    if (pid_ < 0) {
        close(pair[0]);
        return false;
    }
    lineFd_ = pair[0];
    // Each end of a pair has its own flags, so the door's end stays blocking.
    SetNonBlocking(lineFd_);
    return true;
}

// A loopback port of this node's own, DOSBox's configuration naming it, and
// DOSBox started. The port lives until DOSBox has connected or the call ends.
bool DoorBridge::StartDosDoor(const DoorSettings& settings, int lockFd, std::string& error) {
    int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd, 1) != 0 || getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = std::string("cannot open a loopback port for DOSBox: ") + std::strerror(errno);
        CloseFd(listenFd);
        return false;
    }
    int port = ntohs(address.sin_port);
    // The socket listens already, so a connection made before AcceptLine runs waits in the
    // kernel's queue.
    if (!WriteDosBoxConf(dosNode_, port, error)) {
        CloseFd(listenFd);
        return false;
    }
    pid_ = StartDosBox(settings.dosbox, dosNode_, nodeLogPath_, lockFd, settings.niceness, error);
    if (pid_ <= 0) {
        CloseFd(listenFd);
        return false;
    }
    // Kept only once DOSBox runs; each failure above closes the socket itself.
    lineListenFd_ = listenFd;
    return true;
}

// True only when lineFd_ has just become usable. Each waiting connection is matched against the
// DOSBox process: its own is taken, another's refused, and one whose far end has already closed is
// put aside, since its owner can no longer be looked up.
bool DoorBridge::AcceptLine(bool callerPresent) {
    while (lineListenFd_ >= 0) {
        int fd = accept4(lineListenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;  // EAGAIN, or a connection that went before it was taken
        // Once DOSBox has been waited for, its pid may be another process's.
        PeerFinding finding = FindPeerHolder(fd, exited_ ? 0 : pid_);
        if (finding.holder == PeerHolder::Process) {
            TakeLine(fd, callerPresent);
            return lineFd_ >= 0;
        }
        // The first such connection may be from a DOSBox that ended quickly. It is held until
        // DOSBox's own turns up or DOSBox has exited.
        if (finding.holder == PeerHolder::Gone && closedPeerFd_ < 0 && !closedPeerTwice_) {
            closedPeerFd_ = fd;
            continue;
        }
        if (finding.holder == PeerHolder::Gone) {  // two that cannot be told apart: neither
            // Remembered so that a third one is not put aside in its turn.
            closedPeerTwice_ = true;
            CloseFd(closedPeerFd_);
        }
        RefuseLine(fd, finding.peer, finding.detail);
    }
    // DOSBox has exited and exactly one closed connection was seen: it is taken as the line, so
    // output still waiting in it can be read.
    if (exited_ && closedPeerFd_ >= 0 && lineListenFd_ >= 0) {
        int fd = closedPeerFd_;
        // Cleared first, because TakeLine closes closedPeerFd_ and would close the very descriptor
        // it is given.
        closedPeerFd_ = -1;
        TakeLine(fd, callerPresent);
        return lineFd_ >= 0;
    }
    return false;
}

// Owns `fd` from here on. With the caller gone lineFd_ stays -1, and AcceptLine returns false.
void DoorBridge::TakeLine(int fd, bool callerPresent) {
    // One connection a call: the port closes behind it.
    CloseFd(lineListenFd_);
    CloseFd(closedPeerFd_);
    if (!callerPresent) {  // the caller left meanwhile: no carrier for the door
        close(fd);
        return;
    }
    int one = 1;
    // Single keystrokes go out at once instead of being gathered into larger packets.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    lineFd_ = fd;
}

void DoorBridge::RefuseLine(int fd, const std::string& peer, const std::string& why) {
    // Before the test below, so refused connections are closed even when they are no longer
    // logged.
    close(fd);
    if (refusalLogged_) return;  // one line a call, however many try
    refusalLogged_ = true;
    std::string line = "tqnode: node " + std::to_string(node_) + ": refused a connection to DOSBox's line port from " +
                       (peer.empty() ? "?" : peer) + ", not DOSBox's own: " + why;
    std::fprintf(stderr, "%s\n", line.c_str());
    AppendNodeLog(nodeLogPath_, line);
}

// One read of at most 4096 bytes a call, appended to `out`; what is left waits for the next call.
DoorBridge::ReadResult DoorBridge::ReadOutput(std::string& out) {
    char buffer[4096];
    ssize_t n = read(lineFd_, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return ReadResult::Nothing;
    // 0 is the end of the stream, and other errors count the same. The descriptor is closed here,
    // so lineFd_ is -1 afterwards.
    if (n <= 0) {
        CloseFd(lineFd_);
        return ReadResult::Closed;
    }
    bytesOut_ += static_cast<uint64_t>(n);
    out.append(buffer, static_cast<size_t>(n));
    return ReadResult::Data;
}

void DoorBridge::WriteInput() {
    while (lineFd_ >= 0 && !input_.empty()) {
        // MSG_NOSIGNAL turns a closed far end into an error return instead of a SIGPIPE.
        ssize_t n = send(lineFd_, input_.data(), input_.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            // The unsent bytes stay in input_ for the next call.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            input_.clear();  // the door is gone; Finish follows its exit
            return;
        }
        bytesIn_ += static_cast<uint64_t>(n);
        // A send may take only part: of 100 bytes with 60 taken, the last 40 go round again.
        input_.erase(0, static_cast<size_t>(n));
    }
}

void DoorBridge::CloseLine() {
    CloseFd(lineFd_);
    CloseFd(lineListenFd_);
    CloseFd(closedPeerFd_);
}

// The first call asks with SIGTERM, a later one forces with SIGKILL.
void DoorBridge::Kill() {
    Signal(killSent_ ? SIGKILL : SIGTERM);
    killSent_ = true;
}

// Counts as the first request, so a Kill after it goes straight to SIGKILL; repeating Terminate
// itself does not escalate.
void DoorBridge::Terminate() {
    Signal(SIGTERM);
    killSent_ = true;
}

void DoorBridge::Signal(int signal) {
    // The test matters: kill with -1 would signal every process this one may signal, and with 0
    // its own process group.
    if (pid_ > 0) kill(pid_, signal);
}

DoorEnding DoorBridge::Finish(bool callerGone) {
    CloseLine();
    // The console socket of a door that could not remove it (killed).
    if (!dos_) unlink(ConsoleSocketPath(bbsDir_, node_).c_str());
    DoorEnding ending;
    bool notStarted = false;
    if (dos_ && WIFEXITED(waitStatus_) && WEXITSTATUS(waitStatus_) == 0) {
        // DOSBox ended well; how the door itself ended is in RC.TXT.
        int code = DosDoorExitCode(dosNode_);
        // A code from the door is put where a wait status keeps it: 3 becomes 0x300, and
        // WEXITSTATUS gives 3 again. The tests below then serve both kinds of door.
        if (code < 0) notStarted = true;
        else waitStatus_ = (code & 0xFF) << 8;
    }
    bool exitedWell = WIFEXITED(waitStatus_) && WEXITSTATUS(waitStatus_) == 0;
    FileStamp now;
    // If the stamp cannot be read the file does not count as untouched, and ReadDropFile decides.
    bool untouched = StampOf(paths_.dropFilePath, now) && now == dropFileWritten_;
    // The drop file is read only when the door ended well and changed it, so a record from before
    // the call is not taken for a result.
    ending.haveRecord = !notStarted && exitedWell && !untouched && ReadDropFile(paths_, ending.record, ending.error);
    // The first case that fits wins: a caller who has gone gives "carrier-lost" when the record
    // says so, and "hung-up" only otherwise.
    if (notStarted) ending.how = "door-not-started";
    else if (!exitedWell) ending.how = "door-" + DescribeWaitStatus(waitStatus_);
    else if (untouched) ending.how = "door-refused";  // its start-up checks ended it; see logs/node<n>.log
    else if (!ending.haveRecord) ending.how = "drop-file-unreadable";
    else if (ending.record.carrierLost()) ending.how = "carrier-lost";
    else if (callerGone) ending.how = "hung-up";
    else ending.how = "normal";
    // The number may be reused by another process, so Signal must not send to it any more.
    pid_ = -1;
    return ending;
}

}  // namespace tqnode
