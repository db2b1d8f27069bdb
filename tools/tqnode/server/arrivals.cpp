// Connections let in or turned away: a socket costs little, but only so
// many wait at the prompts at once, in all and from one address, telnet
// callers and browsers each in a pool of their own. When a pool is full the
// caller who has been quiet the longest makes room (admission.h), and one
// who types nothing at all is hung up after a short first wait.
#include "tools/tqnode/server/server_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tools/tqnode/callers/telnet_caller.h"
#include "tools/tqnode/net/listener.h"

namespace tqnode::serving {
namespace {

constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // out of descriptors: the listener rests
constexpr auto kRefusalReport = std::chrono::seconds(60);  // at most one line a minute on refused connections

// Words for a connection turned away at once, sent if the socket takes them
// now; it is closed either way.
const char* TurnedAwayWords(AdmissionPool::Verdict verdict) {
    return verdict == AdmissionPool::Verdict::TooManyFromAddress
               ? "\r\nToo many calls from your address are logging in. Please call again later.\r\n"
               : "\r\nToo many callers are logging in just now. Please call again later.\r\n";
}

void TurnAway(int fd, const char* words) {
    ssize_t ignored = send(fd, words, std::strlen(words), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
    close(fd);
}

}  // namespace

AdmissionPool::Rules LoginRules(const ServeOptions& options) {
    AdmissionPool::Rules rules;
    rules.total = static_cast<size_t>(options.maxLogins);
    rules.perAddress = static_cast<size_t>(options.maxLoginsPerAddress);
    return rules;
}

void Server::Accept() {
    AcceptFailure failure = AcceptFailure::NothingWaiting;
    while (auto accepted = AcceptCaller(listenFd_, failure)) {
        std::string key = AddressKey(accepted->host);
        AdmissionPool::Verdict verdict = TakeLoginPlace(telnetLogins_, key);
        if (verdict != AdmissionPool::Verdict::Taken) {
            TurnAway(accepted->fd, TurnedAwayWords(verdict));
            ++refusedSinceReport_;
            continue;
        }
        Admit(std::make_unique<TelnetCaller>(accepted->fd, options_.terminal), accepted->peer, key, telnetLogins_);
    }
    if (failure == AcceptFailure::OutOfDescriptors) acceptPausedUntil_ = Clock::now() + kAcceptPause;
}

// Browsers that opened the page's WebSocket: callers like the telnet ones,
// under the same login limits, in a pool of their own.
void Server::AdmitBrowsers() {
    for (WebCallerArrival& arrival : web_.TakeCallers()) {
        std::string key = AddressKey(arrival.host);
        AdmissionPool::Verdict verdict = TakeLoginPlace(browserLogins_, key);
        if (verdict != AdmissionPool::Verdict::Taken) {
            arrival.caller->Send(TurnedAwayWords(verdict));
            arrival.caller->Flush();
            arrival.caller->Close();
            ++refusedSinceReport_;
            continue;
        }
        Admit(std::move(arrival.caller), arrival.peer, key, browserLogins_);
    }
}

// A place for the next session (it gets the id nextId_), perhaps in the
// place of the quietest caller at the prompts, who goes now.
AdmissionPool::Verdict Server::TakeLoginPlace(AdmissionPool& pool, const std::string& key) {
    AdmissionPool::Admission admission = pool.Take(static_cast<uint64_t>(nextId_), key, Clock::now());
    if (admission.displaced) MakeRoom(static_cast<int>(*admission.displaced));
    return admission.verdict;
}

void Server::MakeRoom(int id) {
    Session* s = FindSession(id);
    if (!s || s->phase != Phase::Login) return;
    s->loginPlace = nullptr;  // the pool has let it go already
    EndCall(*s, "\r\nSorry, another caller needs this line, and you have been quiet the longest. "
                "Please call again later.\r\n",
            "made-room");
}

// A caller on any wire, holding a place in `pool`: the login begins.
void Server::Admit(std::unique_ptr<CallerConnection> caller, const std::string& peer, const std::string& key,
                   AdmissionPool& pool) {
    auto session = std::make_unique<Session>();
    Session& s = *session;
    s.id = nextId_++;
    s.caller = std::move(caller);
    s.connectedAt = time(nullptr);
    s.peer = peer;
    s.addressKey = key;
    s.loginPlace = &pool;
    s.dialogue = std::make_unique<LoginDialogue>(options_.login, users_);
    s.caller->Start();
    // Until the first key, only the short first wait.
    s.loginStartedAt = Clock::now();
    s.loginDeadline =
        s.loginStartedAt + std::chrono::seconds(std::min(options_.firstKeyTimeoutSecs, options_.loginTimeoutSecs));
    byId_[s.id] = &s;
    // A welcome drawn in code page 437 graphics waits for the caller to
    // name its terminal, a moment at most, so that it shows as drawn.
    if (welcome_.NeedsProfile() && !s.caller->ProfileSettled()) {
        s.openingHeld = true;
        s.openingSince = Clock::now();
        WatchHeldOpening(s, s.openingSince);
    } else {
        SendOpening(s);
    }
    sessions_.push_back(std::move(session));
}

void Server::ReportRefusals(Clock::time_point now, bool force) {
    sessionLog_->Summarise(time(nullptr), force);
    if (refusedSinceReport_ == 0 || (!force && now - lastRefusalReport_ < kRefusalReport)) return;
    std::fprintf(stderr, "tqnode: turned away %zu connections over the login limits (%d in all, %d per address)\n",
                 refusedSinceReport_, options_.maxLogins, options_.maxLoginsPerAddress);
    refusedSinceReport_ = 0;
    lastRefusalReport_ = now;
}

}  // namespace tqnode::serving
