// The server of tqnode serve: one process, one loop, every caller's
// connection and every door's line. Its steps are spread over the files of
// this room by what they do: server.cpp (the loop, its set-up, what each
// ready descriptor means, the timers and the touched sessions), jobs.cpp
// (the user base's and the disk's threads and their answers), arrivals.cpp
// (connections let in, turned away, or let in in the place of the quietest),
// login_steps.cpp (from the first byte to a node), door_steps.cpp (the door
// from its start to its record), call_ending.cpp (last words, the session
// log's line and its summary of the calls with none), caller_words.cpp (the
// sysop's welcome and goodbye, the wait for a key before the door) and
// shutdown.cpp (SIGTERM, SIGINT, SIGHUP).
//
// A turn of the loop costs what it handles: the descriptors and deadlines
// of a session are told to the event set and the timers when they change,
// and only the sessions something happened to this turn are looked at after
// it (Touch); whatever changes a session (a key typed, its place given to a
// newcomer, a job's answer) touches it. Nothing on the loop waits for the
// user base, nor for a log or the door's files: those are jobs on threads
// of their own, whose answers come back as continuations
// (net/background_jobs.h) that find their session by id.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tools/tqnode/accounts/password_workers.h"
#include "tools/tqnode/accounts/ssh_keys.h"
#include "tools/tqnode/accounts/user_base_workers.h"
#include "tools/tqnode/callers/ssh_caller.h"
#include "tools/tqnode/callers/ssh_host.h"
#include "tools/tqnode/callers/web_front.h"
#include "tools/tqnode/net/account_quota.h"
#include "tools/tqnode/net/address_filter.h"
#include "tools/tqnode/net/listener.h"
#include "tools/tqnode/net/address_limits.h"
#include "tools/tqnode/net/admission.h"
#include "tools/tqnode/net/background_jobs.h"
#include "tools/tqnode/net/event_set.h"
#include "tools/tqnode/net/step_queue.h"
#include "tools/tqnode/nodes/node_lock.h"
#include "tools/tqnode/nodes/node_table.h"
#include "tools/tqnode/server/failed_logins.h"
#include "tools/tqnode/server/caller_texts.h"
#include "tools/tqnode/server/server.h"
#include "tools/tqnode/server/log_appends.h"
#include "tools/tqnode/server/session.h"
#include "tools/tqnode/server/session_log.h"

namespace tqnode::serving {

constexpr size_t kOutputHighWater = 64 * 1024;  // stop reading the door, and the caller, while this much waits for the caller
constexpr size_t kInputHighWater = 16 * 1024;   // stop reading the caller while this much waits for the door
constexpr int kServerTimer = 0;  // the id of the server's own timer (sessions start at 1)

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
          newAccounts_(options_.newUsersPerAddress),
          nodes_(options_.nodes) {}
    int Run();

private:
    bool ClaimDirectory();
    bool OpenUserBase();
    bool Listen();
    // The wires a connection may come on to a listener of the server's own.
    enum class Wire { Telnet, Ssh };
    void Accept(int listenFd, Wire wire);
    void AdmitBrowsers();
    AdmissionPool::Verdict TakeLoginPlace(AdmissionPool& pool, const std::string& key);
    void MakeRoom(int id);
    Session& Admit(std::unique_ptr<CallerConnection> caller, const std::string& host, const std::string& peer,
                   const std::string& key, AdmissionPool& pool);
    void Acted(Session& s);
    // Arrivals (address_guard.cpp): a connection from a trusted proxy first
    // tells whom it stands for; the address filter and the bans refuse.
    void Arrive(AcceptedCaller accepted, Wire wire);
    void LetIn(AcceptedCaller accepted, Wire wire);
    void OnProxyHeader(int fd);
    void CheckProxyHeaders(Clock::time_point now);
    void WatchHeader(int fd);
    void ForgetHeader(int fd);
    const char* RefusalFor(const std::string& host, Clock::time_point now);
    void RecordFailedLogin(Session& s, const std::string& name, const std::string& why);
    void RefreshFilter(Clock::time_point now);
    // SSH (ssh_logins.cpp).
    bool OpenSsh();
    void OnSshEvents(Session& s);
    void OnSshRequest(Session& s, SshCaller::Request& request);
    void AnswerKey(Session& s, SshCaller::Request::Kind kind, const std::string& user,
                   const std::optional<Account>& account, bool listed);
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
    void LookUp(Session& s);
    void StartCheck(Session& s);
    void ReadForCheck(Session& s);
    void SubmitCheck(Session& s, std::optional<std::string> hash);
    void OnPasswordResults();
    void OnChecked(Session& s, bool right);
    void OnHashed(Session& s, bool made, const std::string& hash);
    void Admit(Session& s);
    void OnLoggedIn(Session& s, UserBase::Outcome outcome, std::optional<User> user, const UserBase::LoginNotes& notes,
                    const std::string& error);
    void QueueAdmit(Session& s);
    void QueueDoorStart(Session& s);
    void TakeDueSteps();
    void StartDoorFor(Session& s);
    void LaunchDoor(Session& s);
    void AcceptLine(Session& s);
    void OnDoorReadable(Session& s);
    void FlushCaller(Session& s, Clock::time_point now);
    bool HoldsOutput(const Session& s) const;
    void CallerGone(Session& s, const std::string& howAtLogin = "hung-up-at-login");
    void FinishDoor(Session& s);
    void Say(Session& s, const std::string& text) {
        if (!text.empty()) s.caller->Send(text);
    }
    void EndCall(Session& s, const std::string& words, const std::string& how);
    void NodeOutOfOrder(Session& s, const std::string& error, const std::string& how);
    void CloseAfterWords(Session& s);
    void CloseCaller(Session& s);
    void ReleaseNode(Session& s);  // and the account's hold
    void LeaveLogin(Session& s);
    void PinWhileAnswered(Session& s);
    std::string DoorsFromAddressProblem(const Session& s) const;
    std::string NodeProblem(int node) const;
    void ReapChildren();
    void CheckDeadlines(Session& s, Clock::time_point now);
    void WatchOutput(Session& s, Clock::time_point now);
    void LogSession(Session& s, const std::string& how, const std::string& record = "");
    bool WriteSessionLine(const std::string& line);
    void SessionLineWritten(const std::string& line, bool written);
    void SummariseCalls(Clock::time_point now, bool force);
    void SetSummaryTimer(Clock::time_point now);
    void NodeLog(const std::string& path, const std::string& line);
    void ReportRefusals(Clock::time_point now, bool force);
    void RetryBehind(Clock::time_point now);
    void ReportUnsaved(const std::vector<UnsavedRecords::Dropped>& dropped);
    Session* FindSession(int id);
    // A user-base or disk job for `s`, its continuation run with the session
    // if it is still there (it is: a session stays while it has jobs).
    void ReadFor(Session& s, std::function<std::function<void(Session&)>(UserBase&)> job);
    void WriteFor(Session& s, std::function<std::function<void(Session&)>(UserBase&, UnsavedRecords&)> job);
    void DiskFor(Session& s, std::function<std::function<void(Session&)>()> job);
    std::function<void()> BackTo(int id, std::function<void(Session&)> then);
    void Dispatch(const EventSet::Ready& ready);
    void Touch(Session& s) { touched_.insert(s.id); }
    void SettleTouched(Clock::time_point now);
    void WatchDescriptors(Session& s);
    void SetTimer(Session& s, Clock::time_point now);
    Clock::time_point NextDeadline(const Session& s) const;
    void FireTimers(Clock::time_point now);
    void DropStaleTimers();
    void WatchServerDescriptors(Clock::time_point now);
    void ReadBufferedInput(Clock::time_point now);
    bool Finished(const Session& s) const;
    void Forget(Session& s);
    void StopAll(int signal);
    void EndAfterStop();
    void WaitForJobs();

    ServeOptions options_;
    std::string dir_;
    int listenFd_ = -1;
    bool listenersWatched_ = false;  // the listeners are in the event set (not resting)
    int sshListenFd_ = -1;
    SshHost sshHost_;
    WebFront web_;
    std::vector<std::pair<int, uint32_t>> webWatched_;  // the browsers' descriptors watched now, with their tokens
    Clock::time_point acceptPausedUntil_{};
    LockFile serverLock_;  // one server per BBS directory
    CallerText welcome_, goodbye_;  // --welcome, --goodbye
    std::string greeting_;          // CP437: the opening's first line when there is no welcome
    DoneQueue done_;       // continuations of the jobs below
    UserBaseWorkers users_{done_};
    BackgroundJobs disk_{done_};  // one thread: node files and logs, in order
    LogAppends logAppends_;      // the disk thread's alone
    SessionLog sessionLog_;      // which calls get a line, and the summary of the others
    Clock::time_point summaryAt_ = Clock::time_point::max();  // the summary's timer; max: none
    time_t summaryDue_ = 0;  // the wall-clock time summaryAt_ stands for
    bool logsBehind_ = false;    // lines of the logs wait for room on the disk
    bool unsavedKept_ = false;       // records of calls wait for the user base
    bool retrying_ = false;          // a retry of those is under way
    Clock::time_point nextRetry_{};
    PasswordWorkers passwords_;
    AdmissionPool telnetLogins_, sshLogins_, browserLogins_;  // callers at the prompts, on each wire
    FailureThrottle throttle_;
    TemporaryBans bans_;
    AddressFilterFile filter_;
    FailedLoginLog failedLog_;  // the disk thread's alone
    bool failedLogLosing_ = false;  // the disk thread's too: its last line was lost
    // Connections from trusted proxies whose PROXY header has not all come.
    struct PendingHeader {
        AcceptedCaller accepted;
        Wire wire;
        Clock::time_point deadline;
    };
    std::vector<PendingHeader> headers_;
    AccountQuota newAccounts_;
    std::unordered_map<int64_t, int> callsOfAccount_;  // accounts (not the guest's) logged in, and on how many calls
    struct DoorsOfAddress {
        int calls = 0, guests = 0;  // calls holding a node, and of them the guest's
    };
    std::unordered_map<std::string, DoorsOfAddress> doorsOfAddress_;  // by AddressKey
    std::unordered_map<int, std::unique_ptr<Session>> sessions_;  // by id
    std::unordered_map<pid_t, int> doorOf_;  // a door's pid: its session
    std::unordered_set<int> touched_;        // sessions something happened to this turn
    std::unordered_set<int> buffered_;       // sessions whose wire holds typing read already
    // Each session's next deadline, and the server's own (kServerTimer:
    // the summary of sessions.log); an entry whose time is not the
    // session's timerAt (summaryAt_) any more is stale and passed over.
    std::priority_queue<std::pair<Clock::time_point, int>, std::vector<std::pair<Clock::time_point, int>>,
                        std::greater<>>
        timers_;
    NodeTable nodes_;
    StepQueue steps_;
    EventSet events_;
    int nextId_ = 1;
    bool stopping_ = false;
    int stopSignal_ = 0;
    int callersToldOfStop_ = 0;
    Clock::time_point stopDeadline_;
    size_t refusedSinceReport_ = 0;
    Clock::time_point lastRefusalReport_{};
};

}  // namespace tqnode::serving
