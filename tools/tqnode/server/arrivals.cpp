// Connections let in or turned away: a socket costs little, but only so
// many wait at the prompts at once, in all and from one address.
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

}  // namespace

void Server::Accept(int listenFd, Wire wire) {
    AcceptFailure failure = AcceptFailure::NothingWaiting;
    while (auto accepted = AcceptCaller(listenFd, failure)) Arrive(std::move(*accepted), wire);
    if (failure == AcceptFailure::OutOfDescriptors) acceptPausedUntil_ = Clock::now() + kAcceptPause;
}

// A connection whose caller's address is known (its own, or the one its
// trusted proxy told) and not refused by the filter or a ban.
void Server::LetIn(AcceptedCaller accepted, Wire wire) {
    std::string key = AddressKey(accepted.host);
    LoginSlots::Verdict verdict = loginSlots_.Take(key);
    if (verdict != LoginSlots::Verdict::Taken) {
        // An SSH client would take the words for a broken banner: it is closed.
        if (wire == Wire::Ssh) close(accepted.fd);
        else TurnAway(accepted.fd, TurnedAwayWords(verdict));
        ++refusedSinceReport_;
        return;
    }
    if (wire == Wire::Ssh) {
        auto caller = std::make_unique<SshCaller>(accepted.fd, sshHost_, options_.terminal, options_.sshPromptUser);
        SshCaller* ssh = caller.get();
        Session& s = Admit(std::move(caller), accepted.host, accepted.peer, key);
        s.ssh = ssh;
        s.via = "ssh";
        return;
    }
    Admit(std::make_unique<TelnetCaller>(accepted.fd, options_.terminal), accepted.host, accepted.peer, key);
}

// Browsers that opened the page's WebSocket: callers like the telnet ones,
// under the same login limits.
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
        LoginSlots::Verdict verdict = loginSlots_.Take(key);
        if (verdict != LoginSlots::Verdict::Taken) {
            arrival.caller->Send(TurnedAwayWords(verdict));
            arrival.caller->Flush();
            arrival.caller->Close();
            ++refusedSinceReport_;
            continue;
        }
        Admit(std::move(arrival.caller), arrival.host, arrival.peer, key).via = "web";
    }
}

// A caller on any wire, holding a login slot: the login begins.
Session& Server::Admit(std::unique_ptr<CallerConnection> caller, const std::string& host, const std::string& peer,
                       const std::string& key) {
    auto session = std::make_unique<Session>();
    Session& s = *session;
    s.id = nextId_++;
    s.caller = std::move(caller);
    s.connectedAt = time(nullptr);
    s.peer = peer;
    s.host = host;
    s.addressKey = key;
    s.holdsLoginSlot = true;
    s.dialogue = std::make_unique<LoginDialogue>(options_.login);
    s.caller->Start();
    s.loginDeadline = Clock::now() + std::chrono::seconds(options_.loginTimeoutSecs);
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
