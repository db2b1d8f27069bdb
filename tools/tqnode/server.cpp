// Every caller gets the lowest free node, logs in by name (Enter alone or an
// unknown name: the guest account), and runs the door on that node with a
// line of its own, bridged here to the caller's connection. Each door is a
// process of its own, and the nodes share nothing but the user base.
#include "tools/tqnode/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "platform/host/socket_address.h"
#include "tools/tqnode/caller_connection.h"
#include "tools/tqnode/commands.h"
#include "tools/tqnode/door_start_queue.h"
#include "tools/tqnode/dos_path.h"
#include "tools/tqnode/files.h"
#include "tools/tqnode/listener.h"
#include "tools/tqnode/login.h"
#include "tools/tqnode/nodes_in_use.h"
#include "tools/tqnode/session_log.h"
#include "tools/tqnode/telnet_caller.h"
#include "tools/tqnode/user_base.h"

namespace tqnode {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kOutputHighWater = 64 * 1024;   // stop reading the door while this much waits for the caller
constexpr size_t kInputHighWater = 16 * 1024;    // stop reading the caller while this much waits for the door
constexpr auto kHangupGrace = std::chrono::seconds(30);  // a door whose caller left gets this long to end
constexpr auto kKillGrace = std::chrono::seconds(5);
constexpr auto kCloseLinger = std::chrono::seconds(10);  // last words to a caller
constexpr auto kDrainAfterExit = std::chrono::seconds(5);
constexpr int kDoorOverrunSecs = 120;  // beyond the time left, a door is taken to be hung
constexpr auto kTerminalTypeWait = std::chrono::seconds(3);  // for a terminal type the caller promised
// Door starts per turn of the loop stop after this long, so that a caller at
// the prompt gets its echo while many doors start.
constexpr auto kDoorStartsPerTurn = std::chrono::milliseconds(10);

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

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

enum class Phase { Login, Door, Closing, Done };

struct Session {
    int id = 0;
    std::unique_ptr<CallerConnection> caller;  // closed (Fd() < 0) once the caller is gone
    int node = 0;           // 0: none held
    Phase phase = Phase::Login;
    std::string peer;
    NameEntry name;
    bool loginDone = false;  // logged in; the door waits for the terminal type
    bool doorDue = false;    // logged in, and the door waits for its turn to start
    time_t connectedAt = 0;
    Clock::time_point loginDeadline, terminalDeadline, killDeadline, drainDeadline, closeDeadline;
    std::optional<User> user;
    DoorBridge door;
    bool callerGone = false;
    int32_t timeLeftSecs = 0;

    bool Connected() const { return caller->Fd() >= 0; }
};

// What a node's lock tells about the call on it.
LockFacts NodeFacts(const Session& s) {
    LockFacts facts = {{"pid", std::to_string(getpid())},
                       {"program", "tqnode serve"},
                       {"since", LocalTime(time(nullptr), "%Y-%m-%dT%H:%M:%S%z")},
                       {"peer", s.peer}};
    if (s.user) facts.push_back({"user", *s.user->Find("userName")});
    return facts;
}

void LogError(const Session& s, const std::string& error) {
    std::fprintf(stderr, "tqnode: node %d: %s\n", s.node, error.c_str());
}

class Server {
public:
    explicit Server(ServeOptions options) : options_(std::move(options)), nodes_(options_.nodes) {}
    int Run();

private:
    bool ClaimDirectory();
    bool Listen();
    void Accept();
    void Greet(Session& s);
    void OnCallerReadable(Session& s);
    void OnTyped(Session& s, const std::string& typed);
    void SubmitLogin(Session& s);
    void QueueDoorStart(Session& s);
    void StartDueDoors();
    void StartDoorFor(Session& s);
    Session* FindSession(int id);
    void AcceptLine(Session& s);
    void OnDoorReadable(Session& s);
    void FlushCaller(Session& s);
    void CallerGone(Session& s);
    void FinishDoor(Session& s);
    void Say(Session& s, const std::string& text) { s.caller->Send(text); }
    void EndCall(Session& s, const std::string& words, const std::string& how);
    void NodeOutOfOrder(Session& s, const std::string& error, const std::string& how);
    void CloseAfterWords(Session& s);
    void CloseCaller(Session& s);
    void ReleaseNode(Session& s) { nodes_.Release(s.node, s.id); }
    void ReapChildren();
    void CheckDeadlines(Session& s, Clock::time_point now);
    void LogSession(const Session& s, const std::string& how);
    void StopAll();

    ServeOptions options_;
    std::string dir_;
    int listenFd_ = -1;
    LockFile serverLock_;  // one server per BBS directory
    UserBase users_;
    std::vector<std::unique_ptr<Session>> sessions_;
    NodeTable nodes_;
    DoorStartQueue doorStarts_;
    int nextId_ = 1;
    bool stopping_ = false;
    Clock::time_point stopDeadline_;
};

// A second server on the same directory would hand out the same nodes and
// overwrite their files.
bool Server::ClaimDirectory() {
    std::string path = ServerLockPath(dir_), error;
    switch (serverLock_.TryClaim(path, error)) {
    case LockFile::Claim::Claimed:
        return true;
    case LockFile::Claim::Held: {
        LockStatus status;
        ProbeLock(path, status, error);
        const std::string* pid = status.Find("pid");
        const std::string* listen = status.Find("listen");
        std::fprintf(stderr, "tqnode: %s is served already by another tqnode serve%s%s%s; one server per BBS directory\n",
                     dir_.c_str(), pid ? (" (pid " + *pid).c_str() : "",
                     listen ? (", listening on " + *listen).c_str() : "", pid ? ")" : "");
        return false;
    }
    case LockFile::Claim::Failed:
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return false;
    }
    return false;
}

bool Server::Listen() {
    std::string error;
    listenFd_ = ListenOn(options_.listen, error);
    if (listenFd_ < 0) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return false;
    }
    uint16_t boundPort = 0;
    std::string bound = hostpc::BoundAddressText(listenFd_, boundPort);
    if (!serverLock_.Describe({{"pid", std::to_string(getpid())},
                               {"program", "tqnode serve"},
                               {"listen", bound},
                               {"since", LocalTime(time(nullptr), "%Y-%m-%dT%H:%M:%S%z")}},
                              error))
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
    std::printf("listening on %s\n", bound.c_str());
    std::fflush(stdout);
    return true;
}

void Server::Accept() {
    while (auto accepted = AcceptCaller(listenFd_)) {
        auto session = std::make_unique<Session>();
        Session& s = *session;
        s.id = nextId_++;
        s.caller = std::make_unique<TelnetCaller>(accepted->fd, options_.terminal);
        s.connectedAt = time(nullptr);
        s.peer = accepted->peer;
        s.caller->Start();
        int node = nodes_.ClaimLowest(s.id, NodeFacts(s));
        if (node == 0) {
            Say(s, "\r\nAll nodes are busy. Please call again later.\r\n");
            CloseAfterWords(s);
        } else {
            s.node = node;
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
    std::string typed;
    CallerConnection::ReadResult result = s.caller->Read(typed);
    if (result == CallerConnection::ReadResult::Nothing) return;
    if (result == CallerConnection::ReadResult::Gone) {
        CallerGone(s);
        return;
    }
    if (!typed.empty()) OnTyped(s, typed);
    if (s.phase == Phase::Login && s.loginDone && !s.caller->AwaitingTerminalType()) QueueDoorStart(s);
}

void Server::OnTyped(Session& s, const std::string& typed) {
    if (s.phase == Phase::Door) {
        s.door.Input() += typed;
        s.door.WriteInput();
        return;
    }
    if (s.phase != Phase::Login || s.loginDone) return;
    std::string echo;
    bool entered = s.name.Feed(typed, echo);
    if (!echo.empty()) Say(s, echo);
    if (entered) SubmitLogin(s);
}

void Server::SubmitLogin(Session& s) {
    LoginResult login = LogInCaller(users_, s.name.Typed(), time(nullptr));
    s.user = login.user;
    if (!s.user) LogError(s, login.error);
    if (!login.said.empty()) Say(s, login.said);
    if (!login.refusal.empty()) {
        EndCall(s, login.farewell, login.refusal);
        return;
    }
    s.timeLeftSecs = login.timeLeftSecs;
    s.loginDone = true;
    // The terminal profile follows the terminal type; a caller that said it
    // would tell it gets a moment to do so.
    if (s.caller->AwaitingTerminalType()) s.terminalDeadline = Clock::now() + kTerminalTypeWait;
    else QueueDoorStart(s);
}

void Server::QueueDoorStart(Session& s) {
    if (s.doorDue) return;
    s.doorDue = true;
    doorStarts_.Add(s.id);
}

void Server::StartDueDoors() {
    doorStarts_.StartSome(kDoorStartsPerTurn, Clock::now, [this](int id) {
        Session* s = FindSession(id);
        if (s && s->phase == Phase::Login && s->doorDue) StartDoorFor(*s);  // not if the caller left meanwhile
    });
}

Session* Server::FindSession(int id) {
    for (auto& session : sessions_)
        if (session->id == id) return session.get();
    return nullptr;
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

void Server::FlushCaller(Session& s) {
    if (!s.Connected()) return;
    if (!s.caller->Flush()) {
        CallerGone(s);
        return;
    }
    if (s.caller->PendingOutput() == 0 && s.phase == Phase::Closing) CloseCaller(s);
}

void Server::CloseCaller(Session& s) {
    s.caller->Close();
    if (s.phase == Phase::Closing) s.phase = Phase::Done;
}

void Server::CallerGone(Session& s) {
    s.callerGone = true;
    s.caller->Close();
    switch (s.phase) {
    case Phase::Login:
        LogSession(s, "hung-up-at-login");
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

void Server::FinishDoor(Session& s) {
    DoorEnding ending = s.door.Finish(s.callerGone);
    if (!ending.error.empty()) LogError(s, ending.error);
    std::string error;
    if (ending.haveRecord && !users_.StoreSessionEnd(s.user->id, ending.record, error)) LogError(s, error);
    LogSession(s, ending.how);
    ReleaseNode(s);
    if (s.Connected()) {
        if (ending.haveRecord) {
            int32_t left = ending.record.timeLeftSecs();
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

void Server::LogSession(const Session& s, const std::string& how) {
    SessionLogEntry entry;
    entry.node = s.node;
    entry.user = s.user ? *s.user->Find("userName") : "";
    entry.start = s.door.StartedAt() ? s.door.StartedAt() : s.connectedAt;
    entry.end = time(nullptr);
    entry.ended = how;
    entry.bytesIn = s.door.BytesIn();
    entry.bytesOut = s.door.BytesOut();
    entry.peer = s.peer;
    AppendSessionLog(dir_, entry);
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

void Server::CheckDeadlines(Session& s, Clock::time_point now) {
    switch (s.phase) {
    case Phase::Login:
        if (s.loginDone) {
            if (now >= s.terminalDeadline) QueueDoorStart(s);
        } else if (now >= s.loginDeadline) {
            EndCall(s, "\r\nNo name given in time. Goodbye!\r\n", "login-timeout");
        }
        break;
    case Phase::Door:
        if (s.door.HasExited()) {
            if (now >= s.drainDeadline) FinishDoor(s);
        } else if (now >= s.killDeadline) {
            // A door that outlives its caller or its time: TERM, then KILL.
            s.door.Kill();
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
        } else if (s.phase == Phase::Door && !s.door.HasExited()) {
            s.door.Terminate();
            s.killDeadline = Clock::now() + kKillGrace;
        }
    }
}

int Server::Run() {
    dir_ = AbsolutePath(options_.bbs);
    options_.door.bbsDir = dir_;
    if (!IsDirectory(dir_)) {
        std::fprintf(stderr, "tqnode: %s is not a directory\n", dir_.c_str());
        return kExitFailure;
    }
    nodes_.SetDirectory(dir_);
    if (!ClaimDirectory()) return kExitFailure;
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

    enum class Owner { Caller, DoorLine, DoorPort };
    std::vector<pollfd> fds;
    std::vector<std::pair<Session*, Owner>> owners;  // per pollfd: session (none: signal pipe, listener), and which fd
    while (true) {
        if (g_stopRequested && !stopping_) StopAll();
        if (stopping_ && (sessions_.empty() || Clock::now() >= stopDeadline_)) break;
        fds.clear();
        owners.clear();
        fds.push_back({g_signalPipe[0], POLLIN, 0});
        owners.push_back({nullptr, Owner::Caller});
        if (listenFd_ >= 0) {
            fds.push_back({listenFd_, POLLIN, 0});
            owners.push_back({nullptr, Owner::Caller});
        }
        Clock::time_point now = Clock::now();
        Clock::time_point wake = now + std::chrono::seconds(1);
        for (auto& session : sessions_) {
            Session& s = *session;
            if (s.Connected()) {
                // A caller typing faster than the door takes it waits, as on
                // a modem line, and so does what a caller types while its
                // door waits to start; a hang-up is still seen (POLLHUP).
                short events = s.door.Input().size() < kInputHighWater && !s.doorDue ? POLLIN : POLLRDHUP;
                if (s.caller->PendingOutput() > 0) events |= POLLOUT;
                fds.push_back({s.caller->Fd(), events, 0});
                owners.push_back({&s, Owner::Caller});
            }
            if (s.door.LineFd() >= 0) {
                short events = 0;
                if (s.caller->PendingOutput() < kOutputHighWater || !s.Connected()) events |= POLLIN;
                if (!s.door.Input().empty()) events |= POLLOUT;
                fds.push_back({s.door.LineFd(), events, 0});
                owners.push_back({&s, Owner::DoorLine});
            }
            if (s.door.LineListenFd() >= 0) {
                fds.push_back({s.door.LineListenFd(), POLLIN, 0});
                owners.push_back({&s, Owner::DoorPort});
            }
            for (auto deadline : {s.loginDeadline, s.terminalDeadline, s.killDeadline, s.drainDeadline, s.closeDeadline})
                if (deadline > now && deadline < wake) wake = deadline;
        }
        int timeoutMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()) + 1;
        if (!doorStarts_.Empty()) timeoutMs = 0;  // doors wait to start: look round and go on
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
            switch (owners[i].second) {
            case Owner::DoorPort:
                if (s->door.LineListenFd() == fds[i].fd) AcceptLine(*s);
                break;
            case Owner::DoorLine:
                if (s->door.LineFd() != fds[i].fd) break;  // closed meanwhile
                if (fds[i].revents & POLLOUT) s->door.WriteInput();
                if (s->door.LineFd() >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) OnDoorReadable(*s);
                break;
            case Owner::Caller:
                if (s->caller->Fd() != fds[i].fd) break;
                if (fds[i].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) OnCallerReadable(*s);
                // What the caller's typing brought (the echo at the prompt)
                // goes at once, not after the rest of the turn.
                if (s->Connected()) FlushCaller(*s);
                break;
            }
        }
        ReapChildren();  // a SIGCHLD may have come between the pipe read and here
        now = Clock::now();
        for (auto& session : sessions_) {
            CheckDeadlines(*session, now);
            if (session->Connected() && session->caller->PendingOutput() > 0) FlushCaller(*session);
        }
        StartDueDoors();  // after the echoes of this turn have gone out
        for (size_t i = 0; i < sessions_.size();) {
            if (sessions_[i]->phase == Phase::Done && sessions_[i]->door.Pid() < 0)
                sessions_.erase(sessions_.begin() + static_cast<long>(i));
            else
                ++i;
        }
    }
    for (auto& session : sessions_) session->door.Signal(SIGKILL);
    return 0;
}

}  // namespace

int RunServer(ServeOptions options) { return Server(std::move(options)).Run(); }

}  // namespace tqnode
