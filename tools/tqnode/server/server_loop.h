// The server of tqnode serve: one process, one loop, every caller's
// connection and every door's line. Its steps are spread over the files of
// this room by what they do: server.cpp (the loop, its set-up and what each
// ready descriptor means), arrivals.cpp (connections let in or turned away),
// login_steps.cpp (from the first byte to a node), door_steps.cpp (the door
// from its start to its record), call_ending.cpp (last words and the session
// log's line), caller_words.cpp (the sysop's welcome and goodbye, the wait
// for a key before the door) and shutdown.cpp (SIGTERM, SIGINT, SIGHUP).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/tqnode/accounts/password_workers.h"
#include "tools/tqnode/accounts/user_base.h"
#include "tools/tqnode/accounts/ssh_keys.h"
#include "tools/tqnode/callers/ssh_caller.h"
#include "tools/tqnode/callers/ssh_host.h"
#include "tools/tqnode/callers/web_front.h"
#include "tools/tqnode/net/address_filter.h"
#include "tools/tqnode/net/listener.h"
#include "tools/tqnode/net/address_limits.h"
#include "tools/tqnode/net/admission.h"
#include "tools/tqnode/net/event_set.h"
#include "tools/tqnode/net/step_queue.h"
#include "tools/tqnode/nodes/node_lock.h"
#include "tools/tqnode/nodes/node_table.h"
#include "tools/tqnode/server/failed_logins.h"
#include "tools/tqnode/server/caller_texts.h"
#include "tools/tqnode/server/server.h"
#include "tools/tqnode/server/session.h"
#include "tools/tqnode/server/session_log.h"

namespace tqnode::serving {

constexpr size_t kOutputHighWater = 64 * 1024;  // stop reading the door, and the caller, while this much waits for the caller
constexpr size_t kInputHighWater = 16 * 1024;   // stop reading the caller while this much waits for the door

// What a node's lock tells about the call on it.
LockFacts NodeFacts(const Session& s);
void LogError(const Session& s, const std::string& error);
void CloseFd(int& fd);

// The places for callers at the login prompts that the options give.
AdmissionPool::Rules LoginRules(const ServeOptions& options);

class Server {
public:
    explicit Server(ServeOptions options)
        : options_(std::move(options)),
          telnetLogins_(LoginRules(options_)),
          sshLogins_(LoginRules(options_)),
          browserLogins_(LoginRules(options_)),
          bans_(TemporaryBans::Rules{options_.banAfter, std::chrono::seconds(options_.banWindowSecs),
                                     std::chrono::seconds(options_.banTimeSecs), 4096}),
          nodes_(options_.nodes) {}
    int Run();

private:
    bool ClaimDirectory();
    bool Listen();
    // The wires a connection may come on to a listener of the server's own.
    enum class Wire { Telnet, Ssh };
    void Accept(int listenFd, Wire wire);
    void AdmitBrowsers();
    AdmissionPool::Verdict TakeLoginPlace(AdmissionPool& pool, const std::string& key);
    void MakeRoom(int id);
    void Admit(std::unique_ptr<CallerConnection> caller, const std::string& host, const std::string& peer,
               const std::string& key, AdmissionPool& pool);
    void Acted(Session& s);
    // Arrivals (address_guard.cpp): a connection from a trusted proxy first
    // tells whom it stands for; the address filter and the bans refuse.
    void Arrive(AcceptedCaller accepted, Wire wire);
    void LetIn(AcceptedCaller accepted, Wire wire);
    void OnProxyHeader(int fd);
    void CheckProxyHeaders(Clock::time_point now);
    const char* RefusalFor(const std::string& host, Clock::time_point now);
    void RecordFailedLogin(Session& s, const std::string& name, const std::string& why);
    void RefreshFilter(Clock::time_point now);
    // SSH (ssh_logins.cpp).
    bool OpenSsh();
    void OnSshEvents(Session& s);
    void OnSshRequest(Session& s, SshCaller::Request& request);
    bool WantsInput(const Session& s) const;
    bool OpenWeb();
    void Announce();
    WebSettings WebSettingsFor();
    void SendOpening(Session& s);
    void WatchHeldOpening(Session& s, Clock::time_point now);
    void StartKeyWait(Session& s);
    void EndKeyWait(Session& s);
    std::string Farewell(int32_t secondsLeft);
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
    std::string DoorsFromAddressProblem(const Session& s) const;
    std::string NodeProblem(int node) const;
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
    int sshListenFd_ = -1;
    SshHost sshHost_;
    WebFront web_;
    Clock::time_point acceptPausedUntil_{};
    LockFile serverLock_;  // one server per BBS directory
    CallerText welcome_, goodbye_;  // --welcome, --goodbye
    std::string greeting_;          // CP437: the opening's first line when there is no welcome
    UserBase users_;
    PasswordWorkers passwords_;
    AdmissionPool telnetLogins_, sshLogins_, browserLogins_;  // callers at the prompts, on each wire
    FailureThrottle throttle_;
    TemporaryBans bans_;
    AddressFilterFile filter_;
    FailedLoginLog failedLog_;
    SshKeys sshKeys_{users_};
    // Connections from trusted proxies whose PROXY header has not all come.
    struct PendingHeader {
        AcceptedCaller accepted;
        Wire wire;
        Clock::time_point deadline;
    };
    std::vector<PendingHeader> headers_;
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
    std::unique_ptr<SessionLog> sessionLog_;
    size_t refusedSinceReport_ = 0;
    Clock::time_point lastRefusalReport_{};
};

}  // namespace tqnode::serving
