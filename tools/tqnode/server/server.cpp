// A connection earns resources in steps. Accepted, it costs a socket and a
// little memory, and only so many wait at the prompts at once (in all and
// per address), for a limited time. A name costs a lookup and a password a
// hash, each on a worker thread, and after a few wrong ones an address, and
// an account, wait longer and longer for their answers. Only a caller who
// has logged in gets a node (the
// lowest free one, through its lock) and a door, a process of its own, on a
// line of its own bridged here to the caller's connection. Whatever waits
// for a peer has a high-water mark: a caller who does not read is not read
// either, and is hung up when nothing of its output moves for a while.
#include "tools/tqnode/server/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/host/cp437.h"
#include "platform/host/socket_address.h"
#include "tools/tqnode/base/dos_path.h"
#include "tools/tqnode/base/exit_codes.h"
#include "tools/tqnode/base/files.h"
#include "tools/tqnode/base/log_text.h"
#include "tools/tqnode/base/output_lines.h"
#include "tools/tqnode/base/private_memory.h"
#include "tools/tqnode/net/listener.h"
#include "tools/tqnode/nodes/node_log.h"
#include "tools/tqnode/server/server_loop.h"

namespace tqnode::serving {
namespace {

constexpr auto kKillGrace = std::chrono::seconds(5);
// Doors (and DOSBoxes) run this much nicer than the server. A door starting
// up takes tens of milliseconds of CPU; when a couple of hundred start at
// once they would otherwise keep the server, which needs little CPU but
// needs it at once, from the callers. With CPUs to spare it changes nothing.
constexpr int kDoorNiceness = 10;

int g_signalPipe[2] = {-1, -1};
volatile sig_atomic_t g_stopRequested = 0;

void OnSignal(int signal) {
    if (signal == SIGTERM || signal == SIGINT || signal == SIGHUP) g_stopRequested = signal;
    int saved = errno;
    char byte = static_cast<char>(signal);
    ssize_t ignored = write(g_signalPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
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

// What a descriptor the loop waits on is to the server, and the session it
// belongs to (0 for the server's own), in the token it is reported with.
enum class Owner : uint32_t { Signals, Listener, Passwords, Jobs, Caller, DoorLine, DoorPort, Web, SshListener, ProxyHeader };
constexpr uint32_t kOwnerBits = 4;
uint32_t Token(int sessionId, Owner owner) {
    return static_cast<uint32_t>(sessionId) << kOwnerBits | static_cast<uint32_t>(owner);
}
Owner TokenOwner(uint32_t token) { return static_cast<Owner>(token & ((1u << kOwnerBits) - 1)); }
int TokenSession(uint32_t token) { return static_cast<int>(token >> kOwnerBits); }

}  // namespace

void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void LogError(const Session& s, const std::string& error) {
    std::fprintf(stderr, "tqnode: node %d: %s\n", s.node, error.c_str());
}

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
    return true;
}

// Every listener is open: the server says where it listens. From here on
// its standard output and error never hold it up (output_lines.h).
void Server::Announce() {
    std::string error;
    uint16_t boundPort = 0;
    std::string bound = hostpc::BoundAddressText(listenFd_, boundPort);
    if (!serverLock_.Describe({{"pid", std::to_string(getpid())},
                               {"program", "tqnode serve"},
                               {"listen", bound},
                               {"since", LocalTime(time(nullptr), kLogTimeFormat)}},
                              error))
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
    std::printf("listening on %s\n", bound.c_str());
    if (sshListenFd_ >= 0) {
        std::printf("ssh host key %s %s%s\n", sshHost_.Fingerprint().c_str(), (dir_ + "/ssh_host_ed25519_key").c_str(),
                    sshHost_.Made() ? " (made now)" : "");
        std::printf("listening for ssh on %s\n", hostpc::BoundAddressText(sshListenFd_, boundPort).c_str());
    }
    if (web_.IsOpen())
        std::printf("listening for browsers on %s%s\n", hostpc::BoundAddressText(web_.ListenFd(), boundPort).c_str(),
                    web_.Secure() ? " (HTTPS and WSS only)" : "");
    std::fflush(stdout);
    StopWaitingForOutput();
}

WebSettings Server::WebSettingsFor() {
    WebSettings settings;
    settings.tlsCertificate = options_.webTlsCert;
    settings.tlsKey = options_.webTlsKey;
    settings.origins = options_.webOrigins;
    settings.trustedProxies = options_.trustedProxies;
    settings.refused = [this](const std::string& host) { return RefusalFor(host, Clock::now()) != nullptr; };
    return settings;
}

// The page for browsers, when --web asks for it.
bool Server::OpenWeb() {
    if (options_.web.empty()) return true;
    std::string error;
    std::vector<WebFile> files;
    // Browsers on HTTP are connections not yet logged in: the same limit per address.
    if (!LoadWebFiles(DefaultWebRoot(options_.webRoot), files, error) ||
        !web_.Open(options_.web, std::move(files), static_cast<size_t>(options_.maxLoginsPerAddress), WebSettingsFor(),
                   error)) {
        std::fprintf(stderr, "tqnode: --web: %s\n", error.c_str());
        return false;
    }
    return true;
}

void Server::Dispatch(const EventSet::Ready& ready) {
    const uint32_t events = ready.events;
    const Owner owner = TokenOwner(ready.token);
    Session* s = nullptr;
    if (owner == Owner::Caller || owner == Owner::DoorLine || owner == Owner::DoorPort) {
        s = FindSession(TokenSession(ready.token));
        if (!s) return;  // the call has ended meanwhile
    }
    if (s) Touch(*s);
    switch (owner) {
    case Owner::Jobs:
        done_.RunAll();
        break;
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
        if (listenFd_ >= 0) Accept(listenFd_, Wire::Telnet);
        break;
    case Owner::SshListener:
        if (sshListenFd_ >= 0) Accept(sshListenFd_, Wire::Ssh);
        break;
    case Owner::ProxyHeader:
        OnProxyHeader(ready.fd);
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

void Server::CheckDeadlines(Session& s, Clock::time_point now) {
    switch (s.phase) {
    case Phase::Login:
        if (s.openingHeld) WatchHeldOpening(s, now);
        if (s.loginDone) {
            if (s.waitingForKey && now >= s.keyWaitUntil) EndKeyWait(s);
            if (now >= s.terminalDeadline && !s.doorDue) QueueDoorStart(s);
            break;
        }
        if (now >= s.loginDeadline && !s.admitDue && !s.admitting) {
            // Silent all along: its address may not push others out for a while.
            if (!s.typedAtLogin && s.loginPlace) s.loginPlace->HoldBack(s.addressKey, now);
            EndCall(s, "\r\nTime is up for logging in. Goodbye!\r\n", "login-timeout");
            break;
        }
        if ((s.check == Check::HeldForAddress || s.check == Check::HeldForAccount) && now >= s.checkAt) StartCheck(s);
        if (s.admitting && s.busyNoticeAt != Clock::time_point{} && now >= s.busyNoticeAt) {
            s.busyNoticeAt = {};
            Say(s, "One moment, please: the user base is busy.\r\n");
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

// The deadline CheckDeadlines would act on next for the session (max: none).
Clock::time_point Server::NextDeadline(const Session& s) const {
    Clock::time_point next = Clock::time_point::max();
    auto consider = [&next](Clock::time_point t) { next = std::min(next, t); };
    switch (s.phase) {
    case Phase::Login:
        if (s.openingHeld) consider(s.openingDeadline);
        if (s.loginDone) {
            if (s.waitingForKey) consider(s.keyWaitUntil);
            else if (!s.doorDue) consider(s.terminalDeadline);
            break;
        }
        if (!s.admitDue && !s.admitting) consider(s.loginDeadline);
        if (s.check == Check::HeldForAddress || s.check == Check::HeldForAccount) consider(s.checkAt);
        if (s.admitting && s.busyNoticeAt != Clock::time_point{}) consider(s.busyNoticeAt);
        break;
    case Phase::Door:
        consider(s.door.HasExited() ? s.drainDeadline : s.killDeadline);
        break;
    case Phase::Closing:
        consider(s.closeDeadline);
        break;
    case Phase::Done:
        break;
    }
    if (s.outputWaiting) consider(s.outputMovedAt + std::chrono::seconds(options_.stallTimeoutSecs));
    return next;
}

void Server::SetTimer(Session& s, Clock::time_point now) {
    Clock::time_point next = NextDeadline(s);
    if (next != Clock::time_point::max()) next = std::max(next, now);
    if (next == s.timerAt) return;
    s.timerAt = next;
    if (next != Clock::time_point::max()) timers_.push({next, s.id});
}

// Entries left behind when a session's deadline moved are dropped as they
// come to the top, so that none of them wakes the loop; when they pile up
// (deadlines that moved many times) the heap is made again from the sessions.
void Server::DropStaleTimers() {
    auto stale = [this](const std::pair<Clock::time_point, int>& entry) {
        if (entry.second == kServerTimer) return summaryAt_ != entry.first;
        const Session* s = FindSession(entry.second);
        return !s || s->timerAt != entry.first;
    };
    while (!timers_.empty() && stale(timers_.top())) timers_.pop();
    if (timers_.size() <= 4 * sessions_.size() + 64) return;
    decltype(timers_) fresh;
    for (const auto& [id, session] : sessions_)
        if (session->timerAt != Clock::time_point::max()) fresh.push({session->timerAt, id});
    if (summaryAt_ != Clock::time_point::max()) fresh.push({summaryAt_, kServerTimer});
    timers_.swap(fresh);
}

void Server::FireTimers(Clock::time_point now) {
    bool summaryDue = false;
    while (!timers_.empty() && timers_.top().first <= now) {
        auto [at, id] = timers_.top();
        timers_.pop();
        if (id == kServerTimer) {
            if (at != summaryAt_) continue;  // stale
            summaryAt_ = Clock::time_point::max();
            summaryDue = true;
            continue;
        }
        Session* s = FindSession(id);
        if (!s || s->timerAt != at) continue;  // stale: the session moved on or has gone
        s->timerAt = Clock::time_point::max();
        Touch(*s);
    }
    if (summaryDue) SummariseCalls(now, false);  // and its next timer, if calls are counted already
}

// What the loop waits for on a session's descriptors, told to the event set
// (which passes on only a change).
void Server::WatchDescriptors(Session& s) {
    auto watch = [this, &s](int& watched, int fd, uint32_t events, Owner owner) {
        uint32_t token = Token(s.id, owner);
        if (watched >= 0 && watched != fd) events_.Forget(watched, token);
        watched = fd;
        if (fd >= 0) events_.Watch(fd, events, token);
    };
    uint32_t callerEvents = 0;
    if (s.Connected()) {
        // A caller who does not take its output, or types faster than the
        // door takes it, or types while its login or door waits for its
        // turn, is not read until that has gone down, as on a modem line; a
        // hang-up still shows (EPOLLHUP, EPOLLERR).
        if (WantsInput(s)) callerEvents |= EPOLLIN;
        if (s.caller->WantsWrite() && !HoldsOutput(s)) callerEvents |= EPOLLOUT;
    }
    watch(s.watchedCaller, s.caller->Fd(), callerEvents, Owner::Caller);
    uint32_t lineEvents = 0;
    if (s.caller->PendingOutput() < kOutputHighWater || !s.Connected()) lineEvents |= EPOLLIN;
    if (!s.door.Input().empty()) lineEvents |= EPOLLOUT;
    watch(s.watchedLine, s.door.LineFd(), lineEvents, Owner::DoorLine);
    watch(s.watchedPort, s.door.LineListenFd(), EPOLLIN, Owner::DoorPort);
}

bool Server::Finished(const Session& s) const {
    return s.phase == Phase::Done && s.door.Pid() < 0 && s.check != Check::Running && s.jobs == 0;
}

void Server::Forget(Session& s) {
    LeaveLogin(s);
    if (s.watchedCaller >= 0) events_.Forget(s.watchedCaller, Token(s.id, Owner::Caller));
    if (s.watchedLine >= 0) events_.Forget(s.watchedLine, Token(s.id, Owner::DoorLine));
    if (s.watchedPort >= 0) events_.Forget(s.watchedPort, Token(s.id, Owner::DoorPort));
    sessions_.erase(s.id);
}

// After a turn's events: each session something happened to has its
// deadlines looked at, its output sent, and its descriptors and timer told
// again; one that has ended altogether goes. The others are not looked at.
void Server::SettleTouched(Clock::time_point now) {
    while (!touched_.empty()) {
        std::vector<int> ids(touched_.begin(), touched_.end());
        touched_.clear();
        for (int id : ids) {
            Session* s = FindSession(id);
            if (!s) continue;
            CheckDeadlines(*s, now);
            // Output queued this turn goes now; a caller whose socket is
            // full is written when it says it has room (EPOLLOUT), not tried
            // again every turn.
            if (s->Connected() && s->caller->PendingOutput() > s->pendingAfterFlush) FlushCaller(*s, now);
            // Typing a wire took in while it wrote (SSH) is read next turn,
            // as if the socket had signalled it.
            if (s->Connected() && s->caller->HasBufferedInput()) buffered_.insert(id);
            if (Finished(*s)) {
                Forget(*s);
                continue;
            }
            if (s->phase == Phase::Login) PinWhileAnswered(*s);
            WatchDescriptors(*s);
            SetTimer(*s, now);
        }
    }
}

void Server::ReadBufferedInput(Clock::time_point now) {
    std::unordered_set<int> ids;
    ids.swap(buffered_);
    for (int id : ids) {
        Session* s = FindSession(id);
        if (!s || !s->Connected() || !s->caller->HasBufferedInput() || !WantsInput(*s)) continue;
        Touch(*s);
        OnCallerReadable(*s);
        if (s->Connected()) FlushCaller(*s, now);
    }
}

// The server's own descriptors: the listeners (resting while descriptors
// run out), connections waiting for a proxy's header, and the browsers'
// connections on HTTP.
// A connection waiting for its proxy's header is watched from its arrival
// until it leaves the list, and forgotten before its descriptor is closed
// or handed on: a number freed in a turn may come back from the next accept
// in the same turn. Edge-triggered, as the header is only peeked at: a part
// of it left in the socket wakes the loop again only when more comes.
void Server::WatchHeader(int fd) { events_.Watch(fd, EPOLLIN | EPOLLET, Token(0, Owner::ProxyHeader)); }
void Server::ForgetHeader(int fd) { events_.Forget(fd, Token(0, Owner::ProxyHeader)); }

void Server::WatchServerDescriptors(Clock::time_point now) {
    bool listen = now >= acceptPausedUntil_;
    if (listen != listenersWatched_) {
        for (auto [fd, owner] : {std::pair{listenFd_, Owner::Listener}, std::pair{sshListenFd_, Owner::SshListener}}) {
            if (fd < 0) continue;
            if (listen) events_.Watch(fd, EPOLLIN, Token(0, owner));
            else events_.Forget(fd, Token(0, owner));
        }
        listenersWatched_ = listen;
    }
    std::vector<std::pair<int, uint32_t>> watched;
    for (const WebFront::Wanted& w : web_.Wants()) {
        uint32_t token = Token(static_cast<int>(w.id), Owner::Web);
        events_.Watch(w.fd, (w.read ? uint32_t{EPOLLIN} : 0u) | (w.write ? uint32_t{EPOLLOUT} : 0u), token);
        watched.push_back({w.fd, token});
    }
    for (const auto& [fd, token] : webWatched_)
        if (std::find(watched.begin(), watched.end(), std::make_pair(fd, token)) == watched.end()) events_.Forget(fd, token);
    webWatched_ = std::move(watched);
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
    auto inBbs = [this](const std::string& file) { return file.empty() || file[0] == '/' ? file : dir_ + "/" + file; };
    welcome_.SetPath(inBbs(options_.welcomeFile));
    goodbye_.SetPath(inBbs(options_.goodbyeFile));
    options_.webTlsCert = inBbs(options_.webTlsCert);
    options_.webTlsKey = inBbs(options_.webTlsKey);
    greeting_ = "Welcome!";
    if (!options_.bbsName.empty()) {
        auto name = hostpc::Utf8ToCp437(options_.bbsName);
        greeting_ = "Welcome to " + (name ? *name : options_.bbsName) + "!";
    }
    std::string error;
    if (!KeepMemoryPrivate(error)) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    if (!ClaimDirectory()) return kExitFailure;
    if (!OpenUserBase()) return kExitFailure;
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
    // The sysop's terminal or ssh session gone: a stop like the others;
    // unless the server was started to outlive it (nohup leaves SIGHUP ignored).
    struct sigaction hangup {};
    if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) sigaction(SIGHUP, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Hashing threads: half the cores, at least one, at most four (each
    // hash holds 64 MiB while it runs).
    int workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
    if (!passwords_.Start(workers, error)) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    failedLog_.SetPath(dir_ + "/failed-logins.log");
    filter_ = AddressFilterFile(dir_ + "/refused-addresses");
    RefreshFilter(Clock::now());
    if (!Listen() || !OpenSsh() || !OpenWeb()) return kExitFailure;
    Announce();

    if (!events_.Open(error)) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    events_.Watch(g_signalPipe[0], EPOLLIN, Token(0, Owner::Signals));
    events_.Watch(passwords_.Fd(), EPOLLIN, Token(0, Owner::Passwords));
    events_.Watch(done_.Fd(), EPOLLIN, Token(0, Owner::Jobs));
    std::vector<EventSet::Ready> ready;
    while (true) {
        if (g_stopRequested && !stopping_) StopAll(g_stopRequested);
        Clock::time_point now = Clock::now();
        if (stopping_ && (sessions_.empty() || now >= stopDeadline_)) break;
        WatchServerDescriptors(now);
        Clock::time_point wake = std::min(now + std::chrono::seconds(1), web_.NextDeadline());
        if (now < acceptPausedUntil_) wake = std::min(wake, acceptPausedUntil_);
        for (const PendingHeader& h : headers_) wake = std::min(wake, h.deadline);
        DropStaleTimers();
        if (!timers_.empty()) wake = std::min(wake, timers_.top().first);
        if (logsBehind_ || unsavedKept_) wake = std::min(wake, nextRetry_);
        // A deadline already past (a stall noticed a moment late) is due
        // now: never a negative wait, which epoll takes as no end at all.
        int timeoutMs = std::max(
            0, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()) + 1);
        if (!steps_.Empty() || !buffered_.empty()) timeoutMs = 0;  // steps are due, or typing read already: go on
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
        if (std::string report = web_.TakeReport(); !report.empty()) std::fprintf(stderr, "tqnode: --web: %s", report.c_str());
        CheckProxyHeaders(now);
        RefreshFilter(now);
        ReadBufferedInput(now);
        FireTimers(now);
        SettleTouched(now);
        TakeDueSteps();  // after the echoes of this turn have gone out
        SettleTouched(Clock::now());
        ReportRefusals(now, false);
        RetryBehind(now);
    }
    ReportRefusals(Clock::now(), true);
    EndAfterStop();
    return 0;
}

}  // namespace tqnode::serving

namespace tqnode {

int RunServer(ServeOptions options) { return serving::Server(std::move(options)).Run(); }

}  // namespace tqnode
