// Connections let in or turned away: a socket costs little, but only so
// many wait at the prompts at once, in all and from one address, telnet,
// SSH and browser callers each in a pool of their own. When a pool is full the
// caller who has been quiet the longest makes room (admission.h), and one
// who types nothing at all is hung up after a short first wait.
#include "tools/tqnode/server/server_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tools/tqnode/callers/ssh_caller.h"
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

void Server::Accept(int listenFd, Wire wire) {
    AcceptFailure failure = AcceptFailure::NothingWaiting;
    while (auto accepted = AcceptCaller(listenFd, failure)) Arrive(std::move(*accepted), wire);
    if (failure == AcceptFailure::OutOfDescriptors) acceptPausedUntil_ = Clock::now() + kAcceptPause;
}

// A connection whose caller's address is known (its own, or the one its
// trusted proxy told) and not refused by the filter or a ban.
void Server::LetIn(AcceptedCaller accepted, Wire wire) {
    std::string key = AddressKey(accepted.host);
    AdmissionPool& pool = wire == Wire::Ssh ? sshLogins_ : telnetLogins_;
    AdmissionPool::Verdict verdict = TakeLoginPlace(pool, key);
    if (verdict != AdmissionPool::Verdict::Taken) {
        // An SSH client would take the words for a broken banner: it is closed.
        if (wire == Wire::Ssh) close(accepted.fd);
        else TurnAway(accepted.fd, TurnedAwayWords(verdict));
        ++refusedSinceReport_;
        return;
    }
    if (wire == Wire::Ssh) {
        auto caller = std::make_unique<SshCaller>(accepted.fd, sshHost_, options_.terminal, options_.sshPromptUser);
        SshCaller* ssh = caller.get();
        Session& s = Admit(std::move(caller), accepted.host, accepted.peer, key, pool);
        s.ssh = ssh;
        s.via = "ssh";
        return;
    }
    Admit(std::make_unique<TelnetCaller>(accepted.fd, options_.terminal), accepted.host, accepted.peer, key, pool);
}

// Browsers that opened the page's WebSocket: callers like the telnet ones,
// under the same login limits, in a pool of their own.
void Server::AdmitBrowsers() {
    for (WebCallerArrival& arrival : web_.TakeCallers()) {
        std::string key = AddressKey(arrival.host);
        const char* refusal = RefusalFor(arrival.host, Clock::now());
        if (refusal) {
            arrival.caller->Send(refusal);
            arrival.caller->Flush();
            arrival.caller->Close();
            continue;
        }
        AdmissionPool::Verdict verdict = TakeLoginPlace(browserLogins_, key);
        if (verdict != AdmissionPool::Verdict::Taken) {
            arrival.caller->Send(TurnedAwayWords(verdict));
            arrival.caller->Flush();
            arrival.caller->Close();
            ++refusedSinceReport_;
            continue;
        }
        Admit(std::move(arrival.caller), arrival.host, arrival.peer, key, browserLogins_).via = "web";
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
    Touch(*s);  // its last words' deadline, its descriptors
    EndCall(*s, "\r\nSorry, another caller needs this line, and you have been quiet the longest. "
                "Please call again later.\r\n",
            "made-room");
}

// A caller on any wire, holding a place in `pool`: the login begins.
Session& Server::Admit(std::unique_ptr<CallerConnection> caller, const std::string& host, const std::string& peer,
                       const std::string& key, AdmissionPool& pool) {
    auto session = std::make_unique<Session>();
    Session& s = *session;
    s.id = nextId_++;
    s.caller = std::move(caller);
    s.connectedAt = time(nullptr);
    s.peer = peer;
    s.host = host;
    s.addressKey = key;
    s.loginPlace = &pool;
    s.dialogue = std::make_unique<LoginDialogue>(options_.login);
    s.caller->Start();
    // Until the first key, only the short first wait.
    s.loginStartedAt = Clock::now();
    s.loginDeadline =
        s.loginStartedAt + std::chrono::seconds(std::min(options_.firstKeyTimeoutSecs, options_.loginTimeoutSecs));
    // An SSH caller hears the opening once its shell is open, if it comes
    // to the name prompt at all (OnSshEvents).
    // A welcome drawn in code page 437 graphics waits for the caller to
    // name its terminal, a moment at most, so that it shows as drawn.
    if (dynamic_cast<SshCaller*>(s.caller.get())) {
    } else if (welcome_.NeedsProfile() && !s.caller->ProfileSettled()) {
        s.openingHeld = true;
        s.openingSince = Clock::now();
        WatchHeldOpening(s, s.openingSince);
    } else {
        SendOpening(s);
    }
    Touch(s);
    sessions_.emplace(s.id, std::move(session));
    return s;
}

void Server::ReportRefusals(Clock::time_point now, bool force) {
    if (refusedSinceReport_ == 0 || (!force && now - lastRefusalReport_ < kRefusalReport)) return;
    std::fprintf(stderr, "tqnode: turned away %zu connections over the login limits (%d in all, %d per address)\n",
                 refusedSinceReport_, options_.maxLogins, options_.maxLoginsPerAddress);
    refusedSinceReport_ = 0;
    lastRefusalReport_ = now;
}

}  // namespace tqnode::serving
