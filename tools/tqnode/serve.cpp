// tqnode serve: the BBS's telnet front end. Every caller gets the lowest free
// node, logs in by name (Enter alone or an unknown name: the guest account),
// and runs the door on that node with a line of its own: a socket pair whose
// far end the door takes as its COM port, bridged here to the caller's
// telnet connection. One process serves every node with one poll loop; each
// door is a process of its own, and the nodes share nothing but the user
// base. With --dos the door is the DOS build in DOSBox instead, its serial
// port a loopback TCP connection from DOSBox to this server, bridged the
// same way.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/tqnode/commands.h"
#include "tools/tqnode/door_runner.h"
#include "tools/tqnode/dos_node.h"
#include "platform/host/socket_address.h"
#include "tools/tqnode/dos_path.h"
#include "tools/tqnode/files.h"
#include "tools/tqnode/node_files.h"
#include "tools/tqnode/telnet_line.h"
#include "tools/tqnode/user_base.h"

namespace tqnode {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxNodes = 255;
constexpr size_t kMaxNameTyped = 30;             // a user name's room in the drop file
constexpr size_t kOutputHighWater = 64 * 1024;   // stop reading the door while this much waits for the caller
constexpr size_t kInputHighWater = 16 * 1024;    // stop reading the caller while this much waits for the door
constexpr auto kHangupGrace = std::chrono::seconds(30);  // a door whose caller left gets this long to end
constexpr auto kKillGrace = std::chrono::seconds(5);
constexpr auto kCloseLinger = std::chrono::seconds(10);  // last words to a caller
constexpr auto kDrainAfterExit = std::chrono::seconds(5);
constexpr int kDoorOverrunSecs = 120;  // beyond the time left, a door is taken to be hung
constexpr auto kTerminalTypeWait = std::chrono::seconds(3);  // for a terminal type the caller promised

struct Options {
    std::string listen;
    std::string bbs;
    int nodes = kMaxNodes;
    std::string door;
    Charset charset = Charset::Auto;
    int loginTimeoutSecs = 60;
    int baud = 38400;
    std::string driveRoot;
    bool dos = false;     // the DOS build in DOSBox
    std::string dosExe;   // TQSTATS.EXE
    std::string dosbox;   // found on PATH
};

int g_signalPipe[2] = {-1, -1};
volatile sig_atomic_t g_stopRequested = 0;

void OnSignal(int signal) {
    if (signal == SIGTERM || signal == SIGINT) g_stopRequested = 1;
    int saved = errno;
    char byte = static_cast<char>(signal);
    ssize_t ignored = write(g_signalPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

std::string LocalTime(time_t t, const char* format) {
    struct tm parts {};
    localtime_r(&t, &parts);
    char buffer[64];
    strftime(buffer, sizeof buffer, format, &parts);
    return buffer;
}

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c < 0x20 || c == 0x7F) out += '?';
        else out += static_cast<char>(c);
    }
    return out + "\"";
}

enum class Phase { Login, Door, Closing, Done };

struct Session {
    explicit Session(Charset charset) : line(charset) {}

    int id = 0;
    int fd = -1;            // the caller's socket; -1 once the caller is gone
    int node = 0;           // 0: none held
    Phase phase = Phase::Login;
    TelnetLine line;
    std::string peer;
    std::string typedName;  // CP437, during login
    bool loginDone = false;  // logged in; the door waits for the terminal type
    time_t connectedAt = 0, doorStartedAt = 0;
    Clock::time_point loginDeadline, terminalDeadline, killDeadline, drainDeadline, closeDeadline;
    std::optional<User> user;
    NodePaths paths;
    FileStamp dropFileWritten;  // the drop file as this server wrote it
    pid_t pid = -1;
    int doorFd = -1;        // our end of the door's line
    int lineListenFd = -1;  // DOSBox: the loopback port its serial port connects to, until it does
    DosNode dosNode;
    std::string toDoor;     // typed by the caller, not yet taken by the door
    bool doorExited = false;
    int waitStatus = 0;
    bool killSent = false;
    uint64_t bytesIn = 0;   // caller to door
    uint64_t bytesOut = 0;  // door to caller, as the door sent them
    bool callerGone = false;
    int32_t timeLeftSecs = 0;
};

void LogError(const Session& s, const std::string& error) {
    std::fprintf(stderr, "tqnode: node %d: %s\n", s.node, error.c_str());
}

class Server {
public:
    explicit Server(Options options) : options_(std::move(options)) {}
    int Run();

private:
    bool Listen();
    void Accept();
    void Greet(Session& s);
    void OnCallerReadable(Session& s);
    void OnTyped(Session& s, const std::string& typed);
    void SubmitLogin(Session& s);
    void StartDoorFor(Session& s);
    bool StartLinuxDoor(Session& s, int pair[2], std::string& error);
    bool StartDosDoor(Session& s, std::string& error);
    void AcceptLine(Session& s);
    void OnDoorReadable(Session& s);
    void OnDoorWritable(Session& s);
    void FlushCaller(Session& s);
    void CallerGone(Session& s);
    void FinishDoor(Session& s);
    void Say(Session& s, const std::string& text) { s.line.Send(text); }
    void EndCall(Session& s, const std::string& words, const std::string& how);
    void NodeOutOfOrder(Session& s, const std::string& error, const std::string& how);
    void CloseAfterWords(Session& s);
    void CloseDoorLine(Session& s);
    std::string NodeLogPath(const Session& s) const { return dir_ + "/logs/node" + std::to_string(s.node) + ".log"; }
    void CloseCaller(Session& s);
    void ReleaseNode(Session& s);
    void ReapChildren();
    void CheckDeadlines(Session& s, Clock::time_point now);
    void LogSession(const Session& s, const std::string& how);
    void StopAll();
    int LowestFreeNode() const;

    Options options_;
    std::string dir_;
    int listenFd_ = -1;
    UserBase users_;
    std::vector<std::unique_ptr<Session>> sessions_;
    std::array<Session*, kMaxNodes + 1> nodes_{};
    int nextId_ = 1;
    bool stopping_ = false;
    Clock::time_point stopDeadline_;
};

bool Server::Listen() {
    size_t colon = options_.listen.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == options_.listen.size()) {
        std::fprintf(stderr, "tqnode: --listen takes ADDR:PORT, got \"%s\"\n", options_.listen.c_str());
        return false;
    }
    std::string host = options_.listen.substr(0, colon), port = options_.listen.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        std::fprintf(stderr, "tqnode: cannot listen on %s: %s\n", options_.listen.c_str(), gai_strerror(rc));
        return false;
    }
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 512) == 0) {
            listenFd_ = fd;
            break;
        }
        close(fd);
    }
    freeaddrinfo(found);
    if (listenFd_ < 0) {
        std::fprintf(stderr, "tqnode: cannot listen on %s: %s\n", options_.listen.c_str(), std::strerror(errno));
        return false;
    }
    uint16_t boundPort = 0;
    std::printf("listening on %s\n", hostpc::BoundAddressText(listenFd_, boundPort).c_str());
    std::fflush(stdout);
    return true;
}

int Server::LowestFreeNode() const {
    for (int n = 1; n <= options_.nodes; ++n)
        if (!nodes_[n]) return n;
    return 0;
}

void Server::Accept() {
    while (true) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;  // EAGAIN, or a connection that went before it was taken
        auto session = std::make_unique<Session>(options_.charset);
        Session& s = *session;
        s.id = nextId_++;
        s.fd = fd;
        s.connectedAt = time(nullptr);
        char host[NI_MAXHOST] = "?", service[NI_MAXSERV] = "?";
        getnameinfo(reinterpret_cast<sockaddr*>(&from), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV);
        s.peer = std::string(host) + ":" + service;
        s.line.Start();
        int node = LowestFreeNode();
        if (node == 0) {
            Say(s, "\r\nAll nodes are busy. Please call again later.\r\n");
            CloseAfterWords(s);
        } else {
            s.node = node;
            nodes_[node] = &s;
            s.loginDeadline = Clock::now() + std::chrono::seconds(options_.loginTimeoutSecs);
            Greet(s);
        }
        sessions_.push_back(std::move(session));
    }
}

void Server::Greet(Session& s) {
    Say(s, "\r\nWelcome! You are on node " + std::to_string(s.node) +
               ".\r\nType your name, or press Enter to come in as a guest.\r\n\r\nName: ");
}

void Server::OnCallerReadable(Session& s) {
    uint8_t buffer[4096];
    ssize_t n = recv(s.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        CallerGone(s);
        return;
    }
    std::string typed;
    if (!s.line.Receive(buffer, static_cast<size_t>(n), typed)) {
        CallerGone(s);
        return;
    }
    if (!typed.empty()) OnTyped(s, typed);
    if (s.phase == Phase::Login && s.loginDone && !s.line.AwaitingTerminalType()) StartDoorFor(s);
}

void Server::OnTyped(Session& s, const std::string& typed) {
    if (s.phase == Phase::Door) {
        s.toDoor += typed;
        OnDoorWritable(s);
        return;
    }
    if (s.phase != Phase::Login || s.loginDone) return;
    for (unsigned char c : typed) {
        if (c == '\r' || c == '\n') {
            Say(s, "\r\n");
            SubmitLogin(s);
            return;
        }
        if (c == 8 || c == 0x7F) {
            if (!s.typedName.empty()) {
                s.typedName.pop_back();
                Say(s, "\b \b");
            }
        } else if (c >= 0x20 && s.typedName.size() < kMaxNameTyped) {
            s.typedName += static_cast<char>(c);
            Say(s, std::string(1, static_cast<char>(c)));
        }
    }
}

void Server::SubmitLogin(Session& s) {
    time_t now = time(nullptr);
    std::string typed = hostpc::Cp437ToUtf8(s.typedName), error;
    s.user = users_.LogIn(typed, LocalTime(now, "%Y-%m-%d"), LocalTime(now, "%m-%d-%y"), LocalTime(now, "%H:%M"),
                          error);
    if (!s.user) {
        LogError(s, error);
        EndCall(s, "Sorry, the user base cannot be reached. Please call again later.\r\n", "user-base-error");
        return;
    }
    std::string name = *s.user->Find("userName");
    bool known = !typed.empty() && name != kGuestName;
    if (!typed.empty() && !known) Say(s, "No user of that name here; you come in as " + *hostpc::Utf8ToCp437(name) + ".\r\n");
    auto cp437Name = hostpc::Utf8ToCp437(name);
    Say(s, "Hello, " + (cp437Name ? *cp437Name : std::string("caller")) + "!\r\n");
    s.timeLeftSecs = static_cast<int32_t>(std::stoll(*s.user->Find("timeLeftSecs")));
    if (s.timeLeftSecs <= 0) {
        EndCall(s, "You have no time left today. Please call again tomorrow.\r\n", "no-time-left");
        return;
    }
    s.loginDone = true;
    // The screen's code page follows the terminal type; a caller that said it
    // would tell it gets a moment to do so.
    if (s.line.AwaitingTerminalType()) s.terminalDeadline = Clock::now() + kTerminalTypeWait;
    else StartDoorFor(s);
}

void Server::StartDoorFor(Session& s) {
    std::string error;
    DoorInfo record;
    if (!PrepareNode(dir_, s.node, options_.driveRoot, s.paths, error)) {
        NodeOutOfOrder(s, error, "node-error");
        return;
    }
    if (options_.dos) {
        // The node's files as DOSBox sees them; the line's port comes later.
        if (!PrepareDosNode(dir_, s.node, s.paths.configPath, s.paths.comNumber, options_.dosExe, s.dosNode, error)) {
            NodeOutOfOrder(s, error, "node-error");
            return;
        }
        s.paths = s.dosNode.paths;
    }
    std::string problems;
    FillDropFile(*s.user, record, problems);
    if (!problems.empty())
        std::fprintf(stderr, "tqnode: node %d: user %s: %s", s.node, Quoted(*s.user->Find("userName")).c_str(),
                     problems.c_str());
    record.localMode() = 0;
    record.setBaudRate(options_.baud);
    if (!WriteDropFile(s.paths, record, error)) {
        NodeOutOfOrder(s, error, "node-error");
        return;
    }
    StampOf(s.paths.dropFilePath, s.dropFileWritten);
    MakeDirectories(dir_ + "/logs");
    // The Linux door's line, a socket pair; DOSBox's comes with DOSBox.
    int pair[2] = {-1, -1};
    if (!options_.dos && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        NodeOutOfOrder(s, std::string("socketpair: ") + std::strerror(errno), "node-error");
        return;
    }
    s.line.LockCharset();
    s.doorStartedAt = time(nullptr);
    if (!(options_.dos ? StartDosDoor(s, error) : StartLinuxDoor(s, pair, error))) {
        NodeOutOfOrder(s, error, "door-not-started");
        return;
    }
    s.phase = Phase::Door;
    s.killDeadline = Clock::now() + std::chrono::seconds(static_cast<int64_t>(s.timeLeftSecs) + kDoorOverrunSecs);
}

// The door on the far end of a socket pair, ours the near one.
bool Server::StartLinuxDoor(Session& s, int pair[2], std::string& error) {
    DoorLaunch launch;
    launch.doorPath = DefaultDoorPath(options_.door);
    launch.node = s.node;
    launch.systemDir = s.paths.systemDir;
    launch.statsDir = s.paths.statsDir;
    launch.driveRoot = options_.driveRoot;
    launch.comNumber = s.paths.comNumber;
    launch.lineFd = pair[1];
    launch.logPath = NodeLogPath(s);
    s.pid = StartDoor(launch, error);
    close(pair[1]);
    if (s.pid < 0) {
        close(pair[0]);
        return false;
    }
    s.doorFd = pair[0];
    SetNonBlocking(s.doorFd);
    return true;
}

// A loopback port of this node's own, DOSBox's configuration naming it, and
// DOSBox started. The port lives until DOSBox has connected or the call ends.
bool Server::StartDosDoor(Session& s, std::string& error) {
    int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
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
    if (!WriteDosBoxConf(s.dosNode, port, error)) {
        CloseFd(listenFd);
        return false;
    }
    s.pid = StartDosBox(options_.dosbox, s.dosNode, NodeLogPath(s), error);
    if (s.pid <= 0) {
        CloseFd(listenFd);
        return false;
    }
    s.lineListenFd = listenFd;
    return true;
}

void Server::AcceptLine(Session& s) {
    int fd = accept4(s.lineListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // EAGAIN, or a connection that went before it was taken
    // One connection a call: the port closes behind it.
    CloseFd(s.lineListenFd);
    if (s.fd < 0) {  // the caller left meanwhile: no carrier for the door
        close(fd);
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    s.doorFd = fd;
    OnDoorWritable(s);  // what the caller typed while DOSBox started
}

void Server::OnDoorReadable(Session& s) {
    char buffer[4096];
    ssize_t n = read(s.doorFd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        // The door's line closed: the door has ended (or dropped it).
        CloseFd(s.doorFd);
        if (s.doorExited) FinishDoor(s);
        return;
    }
    s.bytesOut += static_cast<uint64_t>(n);
    if (s.fd >= 0) s.line.Send(std::string(buffer, static_cast<size_t>(n)));
}

void Server::OnDoorWritable(Session& s) {
    while (s.doorFd >= 0 && !s.toDoor.empty()) {
        ssize_t n = send(s.doorFd, s.toDoor.data(), s.toDoor.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            s.toDoor.clear();  // the door is gone; FinishDoor follows its exit
            return;
        }
        s.bytesIn += static_cast<uint64_t>(n);
        s.toDoor.erase(0, static_cast<size_t>(n));
    }
}

void Server::FlushCaller(Session& s) {
    std::string& out = s.line.Output();
    while (s.fd >= 0 && !out.empty()) {
        ssize_t n = send(s.fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            CallerGone(s);
            return;
        }
        out.erase(0, static_cast<size_t>(n));
    }
    if (s.fd >= 0 && out.empty() && s.phase == Phase::Closing) CloseCaller(s);
}

void Server::CloseCaller(Session& s) {
    if (s.fd >= 0) shutdown(s.fd, SHUT_RDWR);
    CloseFd(s.fd);
    s.line.Output().clear();
    if (s.phase == Phase::Closing) s.phase = Phase::Done;
}

void Server::CallerGone(Session& s) {
    s.callerGone = true;
    CloseFd(s.fd);
    s.line.Output().clear();
    switch (s.phase) {
    case Phase::Login:
        LogSession(s, "hung-up-at-login");
        ReleaseNode(s);
        s.phase = Phase::Done;
        break;
    case Phase::Door:
        // Carrier lost: the door's line goes dead too.
        CloseDoorLine(s);
        s.toDoor.clear();
        if (s.doorExited) FinishDoor(s);
        else s.killDeadline = std::min(s.killDeadline, Clock::now() + kHangupGrace);
        break;
    case Phase::Closing:
        s.phase = Phase::Done;
        break;
    case Phase::Done:
        break;
    }
}

void Server::CloseDoorLine(Session& s) {
    CloseFd(s.doorFd);
    CloseFd(s.lineListenFd);
}

void Server::FinishDoor(Session& s) {
    CloseDoorLine(s);
    std::string how, error;
    DoorInfo record;
    bool notStarted = false;
    if (options_.dos && WIFEXITED(s.waitStatus) && WEXITSTATUS(s.waitStatus) == 0) {
        // DOSBox ended well; how the door itself ended is in RC.TXT.
        int code = DosDoorExitCode(s.dosNode);
        if (code < 0) notStarted = true;
        else s.waitStatus = (code & 0xFF) << 8;
    }
    bool exitedWell = WIFEXITED(s.waitStatus) && WEXITSTATUS(s.waitStatus) == 0;
    FileStamp now;
    bool untouched = StampOf(s.paths.dropFilePath, now) && now == s.dropFileWritten;
    bool haveRecord = !notStarted && exitedWell && !untouched && ReadDropFile(s.paths, record, error);
    if (notStarted) how = "door-not-started";
    else if (!exitedWell) how = "door-" + DescribeWaitStatus(s.waitStatus);
    else if (untouched) how = "door-refused";  // its start-up checks ended it; see logs/node<n>.log
    else if (!haveRecord) how = "drop-file-unreadable";
    else if (record.carrierLost()) how = "carrier-lost";
    else if (s.callerGone) how = "hung-up";
    else how = "normal";
    if (!error.empty()) LogError(s, error);
    if (haveRecord) {
        if (!users_.StoreSessionEnd(s.user->id, record, error))
            LogError(s, error);
    }
    LogSession(s, how);
    ReleaseNode(s);
    s.pid = -1;
    if (s.fd >= 0) {
        if (haveRecord) {
            int32_t left = record.timeLeftSecs();
            if (left < 0) left = 0;
            Say(s, "\r\nYou have " + std::to_string(left / 60) + " minutes and " + std::to_string(left % 60) +
                       " seconds left. Goodbye!\r\n");
        } else {
            Say(s, "\r\nThe door could not run. Goodbye!\r\n");
        }
        CloseAfterWords(s);
    } else {
        s.phase = Phase::Done;
    }
}

// The call ends before (or without) the door: last words, the session log's
// line, the node free again.
void Server::EndCall(Session& s, const std::string& words, const std::string& how) {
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
    FlushCaller(s);
}

void Server::ReleaseNode(Session& s) {
    if (s.node > 0 && nodes_[s.node] == &s) nodes_[s.node] = nullptr;
}

void Server::LogSession(const Session& s, const std::string& how) {
    time_t end = time(nullptr);
    time_t start = s.doorStartedAt ? s.doorStartedAt : s.connectedAt;
    std::string user = s.user ? *s.user->Find("userName") : "";
    std::string lineText = "node=" + std::to_string(s.node) + " user=" + Quoted(user) + " start=" +
                           LocalTime(start, "%Y-%m-%dT%H:%M:%S%z") + " end=" + LocalTime(end, "%Y-%m-%dT%H:%M:%S%z") +
                           " ended=" + how + " in=" + std::to_string(s.bytesIn) + " out=" + std::to_string(s.bytesOut) +
                           " peer=" + s.peer + "\n";
    // One write of one line with O_APPEND: lines of several servers never mix.
    int fd = open((dir_ + "/sessions.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, lineText.data(), lineText.size());
        (void)ignored;
        close(fd);
    }
}

void Server::ReapChildren() {
    while (true) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        for (auto& session : sessions_) {
            Session& s = *session;
            if (s.pid != pid || s.doorExited) continue;
            s.doorExited = true;
            s.waitStatus = status;
            // DOSBox may have connected, sent the door's whole screen and
            // ended before this loop came round to its port (starting many
            // doors at once keeps it busy for seconds): the connection still
            // waits in the port's queue with every byte in it, so it is taken
            // now and drained like any other line.
            if (s.lineListenFd >= 0) AcceptLine(s);
            if (s.doorFd < 0) FinishDoor(s);
            else s.drainDeadline = Clock::now() + kDrainAfterExit;  // the rest of its output first
        }
    }
}

void Server::CheckDeadlines(Session& s, Clock::time_point now) {
    switch (s.phase) {
    case Phase::Login:
        if (s.loginDone) {
            if (now >= s.terminalDeadline) StartDoorFor(s);
        } else if (now >= s.loginDeadline) {
            EndCall(s, "\r\nNo name given in time. Goodbye!\r\n", "login-timeout");
        }
        break;
    case Phase::Door:
        if (s.doorExited) {
            if (now >= s.drainDeadline) FinishDoor(s);
        } else if (now >= s.killDeadline) {
            // A door that outlives its caller or its time: TERM, then KILL.
            kill(s.pid, s.killSent ? SIGKILL : SIGTERM);
            s.killSent = true;
            s.killDeadline = now + kKillGrace;
        }
        break;
    case Phase::Closing:
        if (now >= s.closeDeadline) CloseCaller(s);
        break;
    case Phase::Done:
        break;
    }
}

void Server::StopAll() {
    stopping_ = true;
    stopDeadline_ = Clock::now() + kHangupGrace;
    CloseFd(listenFd_);
    for (auto& session : sessions_) {
        Session& s = *session;
        if (s.phase == Phase::Login) {
            EndCall(s, "\r\nThe BBS is going down. Please call again later.\r\n", "bbs-stopped");
        } else if (s.phase == Phase::Door && !s.doorExited) {
            kill(s.pid, SIGTERM);
            s.killSent = true;
            s.killDeadline = Clock::now() + kKillGrace;
        }
    }
}

int Server::Run() {
    dir_ = AbsolutePath(options_.bbs);
    if (!IsDirectory(dir_)) {
        std::fprintf(stderr, "tqnode: %s is not a directory\n", dir_.c_str());
        return kExitFailure;
    }
    std::string error;
    if (!users_.Open(dir_ + "/users.db", error)) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return kExitFailure;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (!Listen()) return kExitFailure;

    std::vector<pollfd> fds;
    std::vector<std::pair<Session*, bool>> owners;  // per pollfd: session, and whether it is the door's line
    while (true) {
        if (g_stopRequested && !stopping_) StopAll();
        if (stopping_ && (sessions_.empty() || Clock::now() >= stopDeadline_)) break;
        fds.clear();
        owners.clear();
        fds.push_back({g_signalPipe[0], POLLIN, 0});
        owners.push_back({nullptr, false});
        if (listenFd_ >= 0) {
            fds.push_back({listenFd_, POLLIN, 0});
            owners.push_back({nullptr, false});
        }
        Clock::time_point now = Clock::now();
        Clock::time_point wake = now + std::chrono::seconds(1);
        for (auto& session : sessions_) {
            Session& s = *session;
            if (s.fd >= 0) {
                // A caller typing faster than the door takes it waits, as on
                // a modem line; a hang-up is still seen (POLLHUP).
                short events = s.toDoor.size() < kInputHighWater ? POLLIN : POLLRDHUP;
                if (!s.line.Output().empty()) events |= POLLOUT;
                fds.push_back({s.fd, events, 0});
                owners.push_back({&s, false});
            }
            if (s.doorFd >= 0) {
                short events = 0;
                if (s.line.Output().size() < kOutputHighWater || s.fd < 0) events |= POLLIN;
                if (!s.toDoor.empty()) events |= POLLOUT;
                fds.push_back({s.doorFd, events, 0});
                owners.push_back({&s, true});
            }
            if (s.lineListenFd >= 0) {
                fds.push_back({s.lineListenFd, POLLIN, 0});
                owners.push_back({&s, true});
            }
            for (auto deadline : {s.loginDeadline, s.terminalDeadline, s.killDeadline, s.drainDeadline, s.closeDeadline})
                if (deadline > now && deadline < wake) wake = deadline;
        }
        int timeoutMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()) + 1;
        int ready = poll(fds.data(), fds.size(), timeoutMs);
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "tqnode: poll: %s\n", std::strerror(errno));
            return kExitFailure;
        }
        for (size_t i = 0; i < fds.size() && ready > 0; ++i) {
            if (!fds[i].revents) continue;
            Session* s = owners[i].first;
            if (!s) {
                if (fds[i].fd == g_signalPipe[0]) {
                    char drain[64];
                    while (read(g_signalPipe[0], drain, sizeof drain) > 0) {
                    }
                    ReapChildren();
                } else if (fds[i].fd == listenFd_) {
                    Accept();
                }
                continue;
            }
            bool isDoor = owners[i].second;
            if (isDoor) {
                if (s->lineListenFd >= 0 && s->lineListenFd == fds[i].fd) {
                    AcceptLine(*s);
                    continue;
                }
                if (s->doorFd != fds[i].fd) continue;  // closed meanwhile
                if (fds[i].revents & POLLOUT) OnDoorWritable(*s);
                if (s->doorFd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) OnDoorReadable(*s);
            } else {
                if (s->fd != fds[i].fd) continue;
                if (fds[i].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) OnCallerReadable(*s);
                if (s->fd >= 0 && (fds[i].revents & POLLOUT)) FlushCaller(*s);
            }
        }
        ReapChildren();  // a SIGCHLD may have come between the pipe read and here
        now = Clock::now();
        for (auto& session : sessions_) {
            CheckDeadlines(*session, now);
            if (session->fd >= 0 && !session->line.Output().empty()) FlushCaller(*session);
        }
        for (size_t i = 0; i < sessions_.size();) {
            if (sessions_[i]->phase == Phase::Done && sessions_[i]->pid < 0) sessions_.erase(sessions_.begin() + static_cast<long>(i));
            else ++i;
        }
    }
    for (auto& session : sessions_) {
        if (session->pid > 0) kill(session->pid, SIGKILL);
    }
    return 0;
}

void PrintServeUsage() {
    std::fputs(
        "usage: tqnode serve --listen ADDR:PORT --bbs DIR [--nodes N] [--door PATH | --dos [--dos-exe PATH]]\n"
        "                    [--charset auto|cp437|utf8] [--login-timeout SECS] [--baud N] [--drive-c ROOT]\n",
        stderr);
}

bool ParseWhole(const std::string& text, int minimum, int maximum, int& value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    int v = std::stoi(text);
    if (v < minimum || v > maximum) return false;
    value = v;
    return true;
}

}  // namespace

int CommandServe(const std::vector<std::string>& args) {
    Options options;
    const char* drive = getenv("HOSTPC_DRIVE_C");
    options.driveRoot = drive && *drive ? drive : "/";
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool hasValue = i + 1 < args.size();
        if (a == "--listen" && hasValue) options.listen = args[++i];
        else if (a == "--bbs" && hasValue) options.bbs = args[++i];
        else if (a == "--door" && hasValue) options.door = args[++i];
        else if (a == "--drive-c" && hasValue) options.driveRoot = args[++i];
        else if (a == "--nodes" && hasValue) {
            if (!ParseWhole(args[++i], 1, kMaxNodes, options.nodes)) {
                std::fprintf(stderr, "tqnode: --nodes takes 1 to 255\n");
                return kExitUsage;
            }
        } else if (a == "--login-timeout" && hasValue) {
            if (!ParseWhole(args[++i], 1, 3600, options.loginTimeoutSecs)) {
                std::fprintf(stderr, "tqnode: --login-timeout takes 1 to 3600 seconds\n");
                return kExitUsage;
            }
        } else if (a == "--baud" && hasValue) {
            if (!ParseWhole(args[++i], 50, 115200, options.baud)) {
                std::fprintf(stderr, "tqnode: --baud takes 50 to 115200\n");
                return kExitUsage;
            }
        } else if (a == "--charset" && hasValue) {
            if (!ParseCharset(args[++i], options.charset)) {
                std::fprintf(stderr, "tqnode: --charset takes auto, cp437 or utf8\n");
                return kExitUsage;
            }
        } else if (a == "--dos") {
            options.dos = true;
        } else if (a == "--dos-exe" && hasValue) {
            options.dosExe = args[++i];
        } else {
            PrintServeUsage();
            return kExitUsage;
        }
    }
    if (options.listen.empty() || options.bbs.empty()) {
        PrintServeUsage();
        return kExitUsage;
    }
    if (options.dos) {
        options.dosbox = FindDosBox();
        if (options.dosbox.empty()) {
            std::fprintf(stderr, "tqnode: --dos needs dosbox, and there is none on PATH\n");
            return kExitFailure;
        }
        options.dosExe = DefaultDosExePath(options.dosExe);
        if (access(options.dosExe.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "tqnode: --dos: the DOS program %s cannot be read (%s); name it with --dos-exe PATH\n",
                         options.dosExe.c_str(), std::strerror(errno));
            return kExitFailure;
        }
    }
    return Server(std::move(options)).Run();
}

}  // namespace tqnode
