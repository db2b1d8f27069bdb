// A connection earns resources in steps. Accepted, it costs a socket and a
// little memory, and only so many wait at the prompts at once (in all and
// per address), for a limited time. A password costs a hash, checked on a
// worker thread, and after a few wrong ones an address waits longer and
// longer for its answers. Only a caller who has logged in gets a node (the
// lowest free one, through its lock) and a door, a process of its own, on a
// line of its own bridged here to the caller's connection. Whatever waits
// for a peer has a high-water mark: a caller who does not read is not read
// either, and is hung up when nothing of its output moves for a while.
#include "tools/tqnode/server/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/host/cp437.h"
#include "platform/host/socket_address.h"
#include "tools/tqnode/net/address_limits.h"
#include "tools/tqnode/net/caller_connection.h"
#include "tools/tqnode/base/exit_codes.h"
#include "tools/tqnode/base/dos_path.h"
#include "tools/tqnode/net/event_set.h"
#include "tools/tqnode/base/files.h"
#include "tools/tqnode/net/listener.h"
#include "tools/tqnode/accounts/login.h"
#include "tools/tqnode/nodes/nodes_in_use.h"
#include "tools/tqnode/accounts/password_workers.h"
#include "tools/tqnode/base/log_text.h"
#include "tools/tqnode/server/session_log.h"
#include "tools/tqnode/net/step_queue.h"
#include "tools/tqnode/callers/telnet_caller.h"
#include "tools/tqnode/accounts/user_base.h"
#include "tools/tqnode/callers/web_front.h"

namespace tqnode {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kOutputHighWater = 64 * 1024;   // stop reading the door, and the caller, while this much waits for the caller
constexpr size_t kInputHighWater = 16 * 1024;    // stop reading the caller while this much waits for the door
constexpr auto kHangupGrace = std::chrono::seconds(30);  // a door whose caller left gets this long to end
constexpr auto kKillGrace = std::chrono::seconds(5);
constexpr auto kCloseLinger = std::chrono::seconds(10);  // last words to a caller
constexpr auto kDrainAfterExit = std::chrono::seconds(5);
constexpr int kDoorOverrunSecs = 120;  // beyond the time left, a door is taken to be hung
constexpr auto kTerminalTypeWait = std::chrono::seconds(3);  // for a terminal type the caller promised
constexpr auto kStopGrace = std::chrono::seconds(2);  // on SIGTERM: for doors to end and last words to go
// Logins and door starts per turn of the loop stop after this long, so that
// a caller at the prompt gets its echo while many doors start.
constexpr auto kStepsPerTurn = std::chrono::milliseconds(10);
// Doors (and DOSBoxes) run this much nicer than the server. A door starting
// up takes tens of milliseconds of CPU; when a couple of hundred start at
// once they would otherwise keep the server, which needs little CPU but
// needs it at once, from the callers. With CPUs to spare it changes nothing.
constexpr int kDoorNiceness = 10;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // out of descriptors: the listener rests
constexpr auto kRefusalReport = std::chrono::seconds(60);  // at most one line a minute on refused connections

int g_signalPipe[2] = {-1, -1};
volatile sig_atomic_t g_stopRequested = 0;

void OnSignal(int signal) {
    if (signal == SIGTERM || signal == SIGINT) g_stopRequested = signal;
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

// As many descriptors as the system lets this process have: every caller
// and door line is one.
void RaiseDescriptorLimit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Words for a connection turned away at once, sent if the socket takes them
// now; it is closed either way.
const char* TurnedAwayWords(LoginSlots::Verdict verdict) {
    return verdict == LoginSlots::Verdict::TooManyFromAddress
               ? "\r\nToo many calls from your address are logging in. Please call again later.\r\n"
               : "\r\nToo many callers are logging in just now. Please call again later.\r\n";
}

void TurnAway(int fd, const char* words) {
    ssize_t ignored = send(fd, words, std::strlen(words), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
    close(fd);
}

// What a descriptor the loop waits on is to the server, and the session it
// belongs to (0 for the server's own), in the token it is reported with.
enum class Owner : uint32_t { Signals, Listener, Passwords, Caller, DoorLine, DoorPort, Web };
constexpr uint32_t kOwnerBits = 3;
uint32_t Token(int sessionId, Owner owner) {
    return static_cast<uint32_t>(sessionId) << kOwnerBits | static_cast<uint32_t>(owner);
}
Owner TokenOwner(uint32_t token) { return static_cast<Owner>(token & ((1u << kOwnerBits) - 1)); }
int TokenSession(uint32_t token) { return static_cast<int>(token >> kOwnerBits); }

enum class Phase { Login, Door, Closing, Done };

enum class Check {
    None,
    Held,     // waiting for the address's turn (the slow-down after failed logins)
    Running,  // on a worker
};

struct Session {
    int id = 0;
    std::unique_ptr<CallerConnection> caller;  // closed (Fd() < 0) once the caller is gone
    int node = 0;           // 0: none held
    Phase phase = Phase::Login;
    std::string peer;
    std::string addressKey;  // what the login limits count by
    bool holdsLoginSlot = false;
    std::unique_ptr<LoginDialogue> dialogue;
    Check check = Check::None;
    bool loginDone = false;  // logged in; the door waits for the terminal type
    bool admitDue = false;   // the login is through, and the node and the count wait for their turn
    bool doorDue = false;    // logged in, and the door waits for its turn to start
    bool inputEnded = false;  // the caller half-closed: it sends no more
    // Typed while the login was not at a prompt (a password being checked,
    // the door yet to start): kept, as a modem's buffer would keep it, for
    // the prompt that follows or for the door.
    std::string typeAhead;
    std::string loggedUser;   // the account logged in or tried, for the session log
    std::optional<Account> checkedAccount;  // while a check runs
    time_t connectedAt = 0;
    Clock::time_point loginDeadline, terminalDeadline, killDeadline, drainDeadline, closeDeadline, checkAt;
    bool outputWaiting = false;  // output waits for the caller...
    Clock::time_point outputMovedAt;  // ...and last moved then
    // What the last flush left queued: the socket took no more. Output
    // beyond it was queued since; up to it, only the socket's EPOLLOUT
    // makes another write worth trying.
    size_t pendingAfterFlush = 0;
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
                       {"since", LocalTime(time(nullptr), kLogTimeFormat)},
                       {"peer", s.peer}};
    if (s.user) facts.push_back({"user", *s.user->Find("userName")});
    return facts;
}

// The server's own lines on standard output. After the first line the
// descriptor is made non-blocking unless it is a terminal: a reader that
// stops reading (a full pipe, a journal that lags) must never stop the
// server, so a line that does not fit is dropped (sessions.log has it).
void ShareStdoutWithoutWaiting() {
    std::fflush(stdout);
    if (!isatty(STDOUT_FILENO)) fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
}

void PrintLine(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void LogError(const Session& s, const std::string& error) {
    std::fprintf(stderr, "tqnode: node %d: %s\n", s.node, error.c_str());
}

class Server {
public:
    explicit Server(ServeOptions options)
        : options_(std::move(options)),
          loginSlots_(static_cast<size_t>(options_.maxLogins), static_cast<size_t>(options_.maxLoginsPerAddress)),
          nodes_(options_.nodes) {}
    int Run();

private:
    bool ClaimDirectory();
    bool Listen();
    void Accept();
    void AdmitBrowsers();
    void Admit(std::unique_ptr<CallerConnection> caller, const std::string& peer, const std::string& key);
    bool OpenWeb();
    void OnCallerReadable(Session& s);
    void OnTyped(Session& s, const std::string& typed);
    void AfterDialogue(Session& s);
    void StartCheck(Session& s);
    void OnPasswordResults();
    void OnChecked(Session& s, bool right);
    void OnHashed(Session& s, bool made, const std::string& hash);
    void Admit(Session& s);
    void QueueAdmit(Session& s);
    void QueueDoorStart(Session& s);
    void TakeDueSteps();
    void StartDoorFor(Session& s);
    void AcceptLine(Session& s);
    void OnDoorReadable(Session& s);
    void FlushCaller(Session& s, Clock::time_point now);
    void CallerGone(Session& s, const std::string& howAtLogin = "hung-up-at-login");
    void FinishDoor(Session& s);
    void Say(Session& s, const std::string& text) {
        if (!text.empty()) s.caller->Send(text);
    }
    void EndCall(Session& s, const std::string& words, const std::string& how);
    void NodeOutOfOrder(Session& s, const std::string& error, const std::string& how);
    void CloseAfterWords(Session& s);
    void CloseCaller(Session& s);
    void ReleaseNode(Session& s) { nodes_.Release(s.node, s.id); }
    void LeaveLogin(Session& s);
    void ReapChildren();
    void CheckDeadlines(Session& s, Clock::time_point now);
    void WatchOutput(Session& s, Clock::time_point now);
    void LogSession(const Session& s, const std::string& how);
    void ReportRefusals(Clock::time_point now, bool force);
    Session* FindSession(int id);
    void Dispatch(const EventSet::Ready& ready);
    void StopAll(int signal);
    void EndAfterStop();

    ServeOptions options_;
    std::string dir_;
    int listenFd_ = -1;
    WebFront web_;
    Clock::time_point acceptPausedUntil_{};
    LockFile serverLock_;  // one server per BBS directory
    UserBase users_;
    PasswordWorkers passwords_;
    LoginSlots loginSlots_;
    FailureThrottle throttle_;
    std::vector<std::unique_ptr<Session>> sessions_;
    NodeTable nodes_;
    StepQueue steps_;
    EventSet events_;
    std::unordered_map<int, Session*> byId_;  // the sessions by id
    int nextId_ = 1;
    bool stopping_ = false;
    int stopSignal_ = 0;
    int callersToldOfStop_ = 0;
    Clock::time_point stopDeadline_;
    size_t refusedSinceReport_ = 0;
    Clock::time_point lastRefusalReport_{};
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
                               {"since", LocalTime(time(nullptr), kLogTimeFormat)}},
                              error))
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
    std::printf("listening on %s\n", bound.c_str());
    ShareStdoutWithoutWaiting();
    return true;
}

void Server::Accept() {
    AcceptFailure failure = AcceptFailure::NothingWaiting;
    while (auto accepted = AcceptCaller(listenFd_, failure)) {
        std::string key = AddressKey(accepted->host);
        LoginSlots::Verdict verdict = loginSlots_.Take(key);
        if (verdict != LoginSlots::Verdict::Taken) {
            TurnAway(accepted->fd, TurnedAwayWords(verdict));
            ++refusedSinceReport_;
            continue;
        }
        Admit(std::make_unique<TelnetCaller>(accepted->fd, options_.terminal), accepted->peer, key);
    }
    if (failure == AcceptFailure::OutOfDescriptors) acceptPausedUntil_ = Clock::now() + kAcceptPause;
}

// Browsers that opened the page's WebSocket: callers like the telnet ones,
// under the same login limits.
void Server::AdmitBrowsers() {
    for (WebCallerArrival& arrival : web_.TakeCallers()) {
        std::string key = AddressKey(arrival.host);
        LoginSlots::Verdict verdict = loginSlots_.Take(key);
        if (verdict != LoginSlots::Verdict::Taken) {
            arrival.caller->Send(TurnedAwayWords(verdict));
            arrival.caller->Flush();
            arrival.caller->Close();
            ++refusedSinceReport_;
            continue;
        }
        Admit(std::move(arrival.caller), arrival.peer, key);
    }
}

// A caller on any wire, holding a login slot: the login begins.
void Server::Admit(std::unique_ptr<CallerConnection> caller, const std::string& peer, const std::string& key) {
    auto session = std::make_unique<Session>();
    Session& s = *session;
    s.id = nextId_++;
    s.caller = std::move(caller);
    s.connectedAt = time(nullptr);
    s.peer = peer;
    s.addressKey = key;
    s.holdsLoginSlot = true;
    s.dialogue = std::make_unique<LoginDialogue>(options_.login, users_);
    s.caller->Start();
    s.loginDeadline = Clock::now() + std::chrono::seconds(options_.loginTimeoutSecs);
    Say(s, s.dialogue->Opening());
    byId_[s.id] = &s;
    sessions_.push_back(std::move(session));
}

// The page for browsers, when --web asks for it.
bool Server::OpenWeb() {
    if (options_.web.empty()) return true;
    std::string error;
    std::vector<WebFile> files;
    // Browsers on HTTP are connections not yet logged in: the same limit per address.
    if (!LoadWebFiles(DefaultWebRoot(options_.webRoot), files, error) ||
        !web_.Open(options_.web, std::move(files), static_cast<size_t>(options_.maxLoginsPerAddress), error)) {
        std::fprintf(stderr, "tqnode: --web: %s\n", error.c_str());
        return false;
    }
    uint16_t boundPort = 0;
    std::printf("listening for browsers on %s\n", hostpc::BoundAddressText(web_.ListenFd(), boundPort).c_str());
    std::fflush(stdout);
    return true;
}

void Server::ReportRefusals(Clock::time_point now, bool force) {
    if (refusedSinceReport_ == 0 || (!force && now - lastRefusalReport_ < kRefusalReport)) return;
    std::fprintf(stderr, "tqnode: turned away %zu connections over the login limits (%d in all, %d per address)\n",
                 refusedSinceReport_, options_.maxLogins, options_.maxLoginsPerAddress);
    refusedSinceReport_ = 0;
    lastRefusalReport_ = now;
}

void Server::OnCallerReadable(Session& s) {
    std::string typed;
    CallerConnection::ReadResult result = s.caller->Read(typed);
    switch (result) {
    case CallerConnection::ReadResult::Nothing:
        return;
    case CallerConnection::ReadResult::Gone:
        CallerGone(s);
        return;
    case CallerConnection::ReadResult::Ended:
        s.inputEnded = true;
        break;
    case CallerConnection::ReadResult::Data:
        if (!typed.empty()) OnTyped(s, typed);
        Wipe(typed);  // it may have been a password
        break;
    }
    if (s.phase != Phase::Login) return;
    if (s.inputEnded) {
        // Nothing more comes: a login still being typed cannot be finished,
        // and a terminal type promised will not come either.
        if (!s.loginDone && s.dialogue->Typing()) {
            CallerGone(s);
            return;
        }
        if (s.loginDone) QueueDoorStart(s);
        return;
    }
    if (s.loginDone && !s.caller->AwaitingTerminalType()) QueueDoorStart(s);
}

void Server::OnTyped(Session& s, const std::string& typed) {
    if (s.phase == Phase::Door) {
        s.door.Input() += typed;
        s.door.WriteInput();
        return;
    }
    if (s.phase != Phase::Login) return;
    if (s.loginDone || !s.dialogue->Typing()) {
        s.typeAhead += typed;
        return;
    }
    std::string say;
    size_t taken = s.dialogue->Feed(typed, say);
    s.typeAhead.append(typed, taken, std::string::npos);
    Say(s, say);
    AfterDialogue(s);
}

// The dialogue has moved on: do what its new state asks for.
void Server::AfterDialogue(Session& s) {
    switch (s.dialogue->GetState()) {
    case LoginDialogue::State::Checking:
    case LoginDialogue::State::Creating:
        if (s.check == Check::None) StartCheck(s);
        break;
    case LoginDialogue::State::Admitted:
        QueueAdmit(s);
        break;
    case LoginDialogue::State::Refused:
        EndCall(s, "", s.dialogue->Refusal());
        break;
    default:
        // Back at a prompt: what was typed meanwhile is for it.
        if (!s.typeAhead.empty()) {
            std::string typed = std::move(s.typeAhead);
            s.typeAhead.clear();
            OnTyped(s, typed);
            Wipe(typed);
            return;
        }
        // Nothing more comes: the login cannot be finished.
        if (s.inputEnded) CallerGone(s);
        break;
    }
}

// A password to check (or a new account's to hash) goes to a worker, once
// the caller's address may have its answer: at once unless it has failed
// a few times in a row.
void Server::StartCheck(Session& s) {
    Clock::time_point now = Clock::now();
    if (s.check == Check::None) {
        s.checkAt = throttle_.Reserve(s.addressKey, now);
        s.check = Check::Held;
    }
    if (s.checkAt > now) return;  // CheckDeadlines comes back at checkAt
    PasswordWorkers::Job job;
    job.ticket = static_cast<uint64_t>(s.id);
    if (s.dialogue->GetState() == LoginDialogue::State::Creating) {
        job.kind = PasswordWorkers::Job::Kind::Hash;
    } else {
        job.kind = PasswordWorkers::Job::Kind::Verify;
        s.checkedAccount = s.dialogue->CheckedAccount();
        if (s.checkedAccount) {
            job.storedHash = s.checkedAccount->passwordHash;
            s.loggedUser = s.checkedAccount->name;
        }
    }
    job.password = s.dialogue->TakePassword();
    s.check = Check::Running;
    passwords_.Submit(std::move(job));
}

Session* Server::FindSession(int id) {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
}

void Server::Dispatch(const EventSet::Ready& ready) {
    const uint32_t events = ready.events;
    const Owner owner = TokenOwner(ready.token);
    Session* s = nullptr;
    if (owner == Owner::Caller || owner == Owner::DoorLine || owner == Owner::DoorPort) {
        s = FindSession(TokenSession(ready.token));
        if (!s) return;  // the call has ended meanwhile
    }
    switch (owner) {
    case Owner::Signals: {
        // Drained before the children are reaped: a SIGCHLD that comes after
        // the drain leaves the pipe readable, so the next turn reaps it.
        char drain[64];
        while (read(g_signalPipe[0], drain, sizeof drain) > 0) {
        }
        ReapChildren();
        break;
    }
    case Owner::Listener:
        if (listenFd_ >= 0) Accept();
        break;
    case Owner::Passwords:
        OnPasswordResults();
        break;
    case Owner::Web:
        web_.OnReady(ready.fd, events & EPOLLIN, events & EPOLLOUT, events & (EPOLLHUP | EPOLLERR));
        break;
    case Owner::DoorPort:
        if (s->door.LineListenFd() == ready.fd) AcceptLine(*s);
        break;
    case Owner::DoorLine:
        if (s->door.LineFd() != ready.fd) break;  // closed meanwhile
        if (events & EPOLLOUT) s->door.WriteInput();
        if (s->door.LineFd() >= 0 && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) OnDoorReadable(*s);
        break;
    case Owner::Caller:
        if (s->caller->Fd() != ready.fd) break;
        if ((events & EPOLLIN) && !s->inputEnded) OnCallerReadable(*s);
        else if (events & (EPOLLHUP | EPOLLERR)) CallerGone(*s);
        // What the caller's typing brought (the echo at the prompt) goes at
        // once, not after the rest of the turn.
        if (s->Connected()) FlushCaller(*s, Clock::now());
        break;
    }
}

void Server::OnPasswordResults() {
    for (PasswordWorkers::Result& result : passwords_.TakeResults()) {
        Session* s = FindSession(static_cast<int>(result.ticket));
        if (!s) continue;
        s->check = Check::None;
        if (result.kind == PasswordWorkers::Job::Kind::Verify) OnChecked(*s, result.ok);
        else OnHashed(*s, result.ok, result.hash);
    }
}

void Server::OnChecked(Session& s, bool right) {
    // Counted whether or not the caller is still there to hear the answer.
    if (right) {
        if (s.checkedAccount) throttle_.Succeeded(s.addressKey, s.checkedAccount->id);
    } else {
        throttle_.Failed(s.addressKey, Clock::now(),
                         s.checkedAccount ? std::optional<int64_t>(s.checkedAccount->id) : std::nullopt);
        std::string error;
        if (s.checkedAccount && s.checkedAccount->passwordHash && !users_.CountFailedLogin(s.checkedAccount->id, error))
            LogError(s, error);
    }
    s.checkedAccount.reset();
    if (s.phase != Phase::Login || !s.Connected()) return;
    std::string say;
    s.dialogue->Checked(right, say);
    Say(s, say);
    AfterDialogue(s);
}

void Server::OnHashed(Session& s, bool made, const std::string& hash) {
    if (s.phase != Phase::Login || !s.Connected()) return;
    std::string error;
    std::optional<Account> account;
    const std::string& name = s.dialogue->NewName();
    if (!made) error = "no memory for the password's hash";
    else if (users_.Add(name, {}, hash, error)) account = users_.FindAccount(name, error);
    std::string say;
    s.dialogue->Created(account, error, say);
    Say(s, say);
    AfterDialogue(s);
}

// Logged in: the caller gets a node, the call is counted, and the door
// starts (once the terminal type is known, when one was promised).
void Server::Admit(Session& s) {
    LeaveLogin(s);
    const Account& account = s.dialogue->AdmittedAccount();
    s.loggedUser = account.name;
    int node = nodes_.ClaimLowest(s.id, NodeFacts(s));
    if (node == 0) {
        EndCall(s, "All nodes are busy. Please call again later.\r\n", "nodes-busy");
        return;
    }
    s.node = node;
    time_t now = time(nullptr);
    std::string error;
    int failedBefore = 0;
    s.user = users_.LogInAccount(account.id, LocalTime(now, "%Y-%m-%d"), LocalTime(now, "%m-%d-%y"),
                                 LocalTime(now, "%H:%M"), failedBefore, error);
    if (!s.user) {
        LogError(s, error);
        EndCall(s, "Sorry, the user base cannot be reached. Please call again later.\r\n", "user-base-error");
        return;
    }
    nodes_.Describe(s.node, s.id, NodeFacts(s));
    auto cp437Name = hostpc::Utf8ToCp437(*s.user->Find("userName"));
    Say(s, "Hello, " + (cp437Name ? *cp437Name : std::string("caller")) + "! You are on node " +
               std::to_string(s.node) + ".\r\n");
    if (failedBefore > 0)
        Say(s, std::to_string(failedBefore) + (failedBefore == 1 ? " wrong password has" : " wrong passwords have") +
                   " been typed for your name since you last logged in.\r\n");
    s.timeLeftSecs = static_cast<int32_t>(std::strtoll(s.user->Find("timeLeftSecs")->c_str(), nullptr, 10));
    if (s.timeLeftSecs <= 0) {
        EndCall(s, "You have no time left today. Please call again tomorrow.\r\n", "no-time-left");
        return;
    }
    s.loginDone = true;
    // The terminal profile follows the terminal type; a caller that said it
    // would tell it gets a moment to do so.
    if (s.caller->AwaitingTerminalType() && !s.inputEnded) s.terminalDeadline = Clock::now() + kTerminalTypeWait;
    else QueueDoorStart(s);
}

void Server::QueueAdmit(Session& s) {
    if (s.admitDue) return;
    s.admitDue = true;
    steps_.Add(s.id);
}

void Server::QueueDoorStart(Session& s) {
    if (s.doorDue) return;
    s.doorDue = true;
    steps_.Add(s.id);
}

void Server::TakeDueSteps() {
    steps_.TakeSome(kStepsPerTurn, Clock::now, [this](int id) {
        Session* s = FindSession(id);
        if (!s || s->phase != Phase::Login) return;  // the caller left, or the BBS is stopping
        if (s->admitDue) {
            s->admitDue = false;
            Admit(*s);
        } else if (s->doorDue) {
            StartDoorFor(*s);
        }
    });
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

// A check already on a worker runs to its end, and the login slot stays
// taken until then (it goes back when the session goes): callers who hang
// up, or time out, at once must not pile up checks past the login limits.
void Server::LeaveLogin(Session& s) {
    if (!s.holdsLoginSlot || s.check == Check::Running) return;
    s.holdsLoginSlot = false;
    loginSlots_.Give(s.addressKey);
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
    std::string line = SessionLogLine(entry);
    AppendSessionLog(dir_, line);
    PrintLine(line);  // the sysop watching the server sees each call as it ends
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
        } else if (now >= s.loginDeadline && !s.admitDue) {
            EndCall(s, "\r\nTime is up for logging in. Goodbye!\r\n", "login-timeout");
        } else if (s.check == Check::Held && now >= s.checkAt) {
            StartCheck(s);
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
    WatchOutput(s, now);
}

// SIGTERM or SIGINT: the server ends now. Every caller still connected is
// told and hung up; the doors' lines close (they end as for a lost carrier,
// writing the drop file back) and they get a moment to end; the server then
// leaves.
void Server::StopAll(int signal) {
    stopping_ = true;
    stopSignal_ = signal;
    stopDeadline_ = Clock::now() + kStopGrace;
    CloseFd(listenFd_);
    web_.Stop();
    for (auto& session : sessions_) {
        Session& s = *session;
        if (s.Connected() && (s.phase == Phase::Login || s.phase == Phase::Door)) {
            Say(s, "\r\n\r\nThe BBS is going down now. Please call again later.\r\n");
            ++callersToldOfStop_;
        }
        if (s.phase == Phase::Login) {
            LogSession(s, "bbs-stopped");
            ReleaseNode(s);
            CloseAfterWords(s);
        } else if (s.phase == Phase::Door) {
            // The line dropped: the door ends as for a lost carrier, its
            // drop file written back; SIGTERM only if it has not within half
            // the moment, SIGKILL when the moment is over.
            s.door.CloseLine();
            s.door.Input().clear();
            s.killDeadline = Clock::now() + kStopGrace / 2;
            if (s.Connected()) {
                s.closeDeadline = stopDeadline_;
                FlushCaller(s, Clock::now());
            }
        }
    }
}

// What is left when the stop's moment is over: doors that did not end are
// killed and their calls logged; the line that says the server stopped.
void Server::EndAfterStop() {
    for (auto& session : sessions_) {
        Session& s = *session;
        if (s.phase != Phase::Door) continue;
        if (!s.door.HasExited()) {
            s.door.Signal(SIGKILL);
            int status = 0;
            waitpid(s.door.Pid(), &status, 0);
            s.door.Exited(status);
        }
        FinishDoor(s);
    }
    for (auto& session : sessions_)
        if (session->Connected()) session->caller->Close();
    PrintLine(std::string("stopped by ") + (stopSignal_ == SIGINT ? "SIGINT" : "SIGTERM") + ": " +
              std::to_string(callersToldOfStop_) + " caller" + (callersToldOfStop_ == 1 ? "" : "s") +
              " told and hung up\n");
}

int Server::Run() {
    dir_ = AbsolutePath(options_.bbs);
    options_.door.bbsDir = dir_;
    options_.door.niceness = kDoorNiceness;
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
    if (!PasswordsReady()) {
        std::fprintf(stderr, "tqnode: libsodium cannot start\n");
        return kExitFailure;
    }
    RaiseDescriptorLimit();
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return kExitFailure;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Hashing threads: half the cores, at least one, at most four (each
    // hash holds 64 MiB while it runs).
    int workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
    if (!passwords_.Start(workers, error)) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    if (!Listen() || !OpenWeb()) return kExitFailure;

    if (!events_.Open(error)) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    std::vector<EventSet::Ready> ready;
    while (true) {
        if (g_stopRequested && !stopping_) StopAll(g_stopRequested);
        if (stopping_ && (sessions_.empty() || Clock::now() >= stopDeadline_)) break;
        events_.Want(g_signalPipe[0], EPOLLIN, Token(0, Owner::Signals));
        events_.Want(passwords_.Fd(), EPOLLIN, Token(0, Owner::Passwords));
        for (const WebFront::Wanted& w : web_.Wants())
            events_.Want(w.fd, (w.read ? uint32_t{EPOLLIN} : 0u) | (w.write ? uint32_t{EPOLLOUT} : 0u),
                         Token(static_cast<int>(w.id), Owner::Web));
        Clock::time_point now = Clock::now();
        Clock::time_point wake = std::min(now + std::chrono::seconds(1), web_.NextDeadline());
        if (listenFd_ >= 0) {
            if (now >= acceptPausedUntil_) events_.Want(listenFd_, EPOLLIN, Token(0, Owner::Listener));
            else wake = std::min(wake, acceptPausedUntil_);
        }
        for (auto& session : sessions_) {
            Session& s = *session;
            if (s.Connected()) {
                // A caller who does not take its output, or types faster than
                // the door takes it, or types while its login or door waits
                // for its turn, is not read until that has gone down, as on a
                // modem line; a hang-up still shows (EPOLLHUP, EPOLLERR).
                uint32_t events = 0;
                if (!s.inputEnded && s.caller->PendingOutput() < kOutputHighWater &&
                    s.door.Input().size() + s.typeAhead.size() < kInputHighWater && !s.admitDue && !s.doorDue)
                    events |= EPOLLIN;
                if (s.caller->PendingOutput() > 0) events |= EPOLLOUT;
                events_.Want(s.caller->Fd(), events, Token(s.id, Owner::Caller));
                if (s.outputWaiting) wake = std::min(wake, s.outputMovedAt + std::chrono::seconds(options_.stallTimeoutSecs));
            }
            if (s.door.LineFd() >= 0) {
                uint32_t events = 0;
                if (s.caller->PendingOutput() < kOutputHighWater || !s.Connected()) events |= EPOLLIN;
                if (!s.door.Input().empty()) events |= EPOLLOUT;
                events_.Want(s.door.LineFd(), events, Token(s.id, Owner::DoorLine));
            }
            if (s.door.LineListenFd() >= 0) events_.Want(s.door.LineListenFd(), EPOLLIN, Token(s.id, Owner::DoorPort));
            for (auto deadline :
                 {s.loginDeadline, s.terminalDeadline, s.killDeadline, s.drainDeadline, s.closeDeadline, s.checkAt})
                if (deadline > now && deadline < wake) wake = deadline;
        }
        int timeoutMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()) + 1;
        if (!steps_.Empty()) timeoutMs = 0;  // steps are due: look round and go on
        if (!events_.Wait(timeoutMs, ready, error)) {
            std::fprintf(stderr, "tqnode: %s\n", error.c_str());
            return kExitFailure;
        }
        // Callers at the prompt first: their echo is what a person sits
        // waiting for, the rest of the turn is not.
        std::stable_partition(ready.begin(), ready.end(), [this](const EventSet::Ready& r) {
            const Session* s = TokenOwner(r.token) == Owner::Caller ? FindSession(TokenSession(r.token)) : nullptr;
            return s && s->phase == Phase::Login;
        });
        for (const EventSet::Ready& r : ready) Dispatch(r);
        AdmitBrowsers();
        now = Clock::now();
        web_.CheckDeadlines(now);
        for (auto& session : sessions_) {
            CheckDeadlines(*session, now);
            // Output queued this turn goes now; a caller whose socket is
            // full is written when it says it has room (EPOLLOUT), not tried
            // again every turn.
            if (session->Connected() && session->caller->PendingOutput() > session->pendingAfterFlush)
                FlushCaller(*session, now);
        }
        TakeDueSteps();  // after the echoes of this turn have gone out
        ReportRefusals(now, false);
        for (size_t i = 0; i < sessions_.size();) {
            Session& s = *sessions_[i];
            if (s.phase == Phase::Done && s.door.Pid() < 0 && s.check != Check::Running) {
                LeaveLogin(s);
                byId_.erase(s.id);
                sessions_.erase(sessions_.begin() + static_cast<long>(i));
            }
            else
                ++i;
        }
    }
    ReportRefusals(Clock::now(), true);
    EndAfterStop();
    return 0;
}

}  // namespace

int RunServer(ServeOptions options) { return Server(std::move(options)).Run(); }

}  // namespace tqnode
