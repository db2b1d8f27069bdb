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
enum class Owner : uint32_t { Signals, Listener, Passwords, Caller, DoorLine, DoorPort, Web, SshListener, ProxyHeader };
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
            if (now >= s.terminalDeadline) QueueDoorStart(s);
        } else if (now >= s.loginDeadline && !s.admitDue) {
            // Silent all along: its address may not push others out for a while.
            if (!s.typedAtLogin && s.loginPlace) s.loginPlace->HoldBack(s.addressKey, now);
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
    sessionLog_ = std::make_unique<SessionLog>(dir_);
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
    if (!sshKeys_.Prepare(error)) {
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
        if (listenFd_ >= 0 || sshListenFd_ >= 0) {
            if (now >= acceptPausedUntil_) {
                if (listenFd_ >= 0) events_.Want(listenFd_, EPOLLIN, Token(0, Owner::Listener));
                if (sshListenFd_ >= 0) events_.Want(sshListenFd_, EPOLLIN, Token(0, Owner::SshListener));
            } else {
                wake = std::min(wake, acceptPausedUntil_);
            }
        }
        for (const PendingHeader& h : headers_) {
            events_.Want(h.accepted.fd, EPOLLIN, Token(0, Owner::ProxyHeader));
            wake = std::min(wake, h.deadline);
        }
        for (auto& session : sessions_) {
            Session& s = *session;
            if (s.Connected()) {
                // A caller who does not take its output, or types faster than
                // the door takes it, or types while its login or door waits
                // for its turn, is not read until that has gone down, as on a
                // modem line; a hang-up still shows (EPOLLHUP, EPOLLERR).
                uint32_t events = 0;
                if (WantsInput(s)) {
                    events |= EPOLLIN;
                    if (s.caller->HasBufferedInput()) wake = now;  // read without waiting for the socket
                }
                if (s.caller->WantsWrite()) events |= EPOLLOUT;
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
                 {s.loginDeadline, s.terminalDeadline, s.killDeadline, s.drainDeadline, s.closeDeadline, s.checkAt,
                  s.openingDeadline, s.keyWaitUntil})
                if (deadline > now && deadline < wake) wake = deadline;
        }
        // A deadline already past (a stall noticed a moment late) is due
        // now: never a negative wait, which epoll takes as no end at all.
        int timeoutMs = std::max(
            0, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()) + 1);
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
        if (std::string report = web_.TakeReport(); !report.empty()) std::fprintf(stderr, "tqnode: --web: %s", report.c_str());
        CheckProxyHeaders(now);
        RefreshFilter(now);
        for (auto& session : sessions_) {
            // Typing a wire took in while it wrote (SSH) is read as if the
            // socket had signalled it.
            if (session->caller->HasBufferedInput() && WantsInput(*session)) {
                OnCallerReadable(*session);
                if (session->Connected()) FlushCaller(*session, now);
            }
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

}  // namespace tqnode::serving

namespace tqnode {

int RunServer(ServeOptions options) { return serving::Server(std::move(options)).Run(); }

}  // namespace tqnode
