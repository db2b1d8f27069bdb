// From the caller's first byte to a node: the login dialogue's prompts, the
// password checked on a worker once the address may have its answer, the
// account logged in and a node claimed, the door queued for its turn.
#include "tools/tqnode/server/server_loop.h"

#include <cstdlib>
#include <ctime>

#include "platform/host/cp437.h"
#include "tools/tqnode/base/log_text.h"
#include "tools/tqnode/base/wipe.h"
#include "tools/tqnode/nodes/node_files.h"

namespace tqnode::serving {
namespace {

constexpr auto kTerminalTypeWait = std::chrono::seconds(3);  // for a terminal type the caller promised
// Logins and door starts per turn of the loop stop after this long, so that
// a caller at the prompt gets its echo while many doors start.
constexpr auto kStepsPerTurn = std::chrono::milliseconds(10);
constexpr size_t kTypedRoom = 4096 + 64;  // a read of the socket, and a character cut short before it

}  // namespace

void Server::OnCallerReadable(Session& s) {
    // Room for all one read can bring, so that a password typed is never
    // left behind in a smaller room the string outgrew.
    std::string typed;
    typed.reserve(kTypedRoom);
    CallerConnection::ReadResult result = s.caller->Read(typed);
    if (s.ssh && result != CallerConnection::ReadResult::Gone) OnSshEvents(s);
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
        // An SSH client speaks for its caller before the prompt (the key
        // exchange, the login the client asks for): it is not silent.
        if (s.ssh) Acted(s);
        if (!typed.empty()) OnTyped(s, typed);
        Wipe(typed);  // it may have been a password
        break;
    }
    if (s.phase != Phase::Login) return;
    WatchHeldOpening(s, Clock::now());
    if (s.inputEnded) {
        EndKeyWait(s);  // no key will come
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
    Acted(s);
    if (s.waitingForKey) {  // the key read on: taken, not passed to the door
        EndKeyWait(s);
        return;
    }
    if (s.openingHeld || s.loginDone || !s.dialogue->Typing()) {
        AppendWiping(s.typeAhead, typed);  // it may be a password typed ahead
        return;
    }
    std::string say;
    size_t taken = s.dialogue->Feed(typed, say);
    if (taken < typed.size()) AppendWiping(s.typeAhead, std::string_view(typed).substr(taken));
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
    if (s.loginPlace) s.loginPlace->Pin(static_cast<uint64_t>(s.id), true);  // its place is held for the answer
    passwords_.Submit(std::move(job));
}

void Server::OnPasswordResults() {
    for (PasswordWorkers::Result& result : passwords_.TakeResults()) {
        Session* s = FindSession(static_cast<int>(result.ticket));
        if (!s) continue;
        s->check = Check::None;
        if (s->loginPlace) s->loginPlace->Pin(static_cast<uint64_t>(s->id), false);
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
        RecordFailedLogin(s, s.dialogue->TriedName(),
                          !s.checkedAccount                ? "unknown-name"
                          : s.checkedAccount->passwordHash ? "wrong-password"
                                                           : "no-password");
        std::string error;
        if (s.checkedAccount && s.checkedAccount->passwordHash && !users_.CountFailedLogin(s.checkedAccount->id, error))
            LogError(s, error);
    }
    s.checkedAccount.reset();
    if (s.phase != Phase::Login || !s.Connected()) return;
    std::string say;
    s.dialogue->Checked(right, say);
    if (s.ssh && !s.ssh->PromptLogin()) {
        // The SSH client says what its user sees; the door follows once the
        // shell is open.
        Wipe(say);
        LoginDialogue::State state = s.dialogue->GetState();
        s.ssh->Answer(state == LoginDialogue::State::Admitted);
        if (state == LoginDialogue::State::Admitted) s.admitAtShell = true;
        else if (state == LoginDialogue::State::Refused) EndCall(s, "", s.dialogue->Refusal());
        return;
    }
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
    s.guest = account.guest;
    if (std::string problem = DoorsFromAddressProblem(s); !problem.empty()) {
        EndCall(s, problem, "address-busy");
        return;
    }
    int node = nodes_.ClaimLowest(s.id, NodeFacts(s), [this](int n) { return NodeProblem(n); });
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
    StartKeyWait(s);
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
    if (s.doorDue || s.waitingForKey) return;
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

// A check already on a worker runs to its end, and the login slot stays
// taken until then (it goes back when the session goes): callers who hang
// up, or time out, at once must not pile up checks past the login limits.
// The caller at the prompts typed (or, over SSH, spoke the protocol): it is
// no longer silent, and its first wait is over; the whole login's time is
// left.
void Server::Acted(Session& s) {
    if (s.phase != Phase::Login) return;
    if (s.loginPlace) s.loginPlace->Acted(static_cast<uint64_t>(s.id), Clock::now());
    if (s.typedAtLogin) return;
    s.typedAtLogin = true;
    s.loginDeadline = s.loginStartedAt + std::chrono::seconds(options_.loginTimeoutSecs);
}

void Server::LeaveLogin(Session& s) {
    if (!s.loginPlace || s.check == Check::Running) return;
    s.loginPlace->Give(static_cast<uint64_t>(s.id));
    s.loginPlace = nullptr;
}

// Callers from one address on nodes at once are bounded, guests more
// tightly: one address cannot take every node. What the caller is told when
// the address has its share; empty when it may have a node.
std::string Server::DoorsFromAddressProblem(const Session& s) const {
    int onNodes = 0, guests = 0;
    for (const auto& other : sessions_) {
        if (other.get() == &s || other->addressKey != s.addressKey || other->node == 0 ||
            (other->phase != Phase::Login && other->phase != Phase::Door))
            continue;
        ++onNodes;
        if (other->guest) ++guests;
    }
    auto told = [](int most, const char* who) {
        return "Sorry, " + std::to_string(most) + (most == 1 ? " call" : " calls") + " from your address" + who +
               " may be on the BBS at once, and that many are. Please call again later.\r\n";
    };
    if (onNodes >= options_.maxDoorsPerAddress) return told(options_.maxDoorsPerAddress, "");
    if (s.guest && guests >= options_.maxGuestDoorsPerAddress) return told(options_.maxGuestDoorsPerAddress, " as the guest");
    return "";
}

// Why a node cannot be handed out now (its configuration went bad since
// the start); empty when it can.
std::string Server::NodeProblem(int node) const {
    std::string error;
    return CheckNodeConfig(dir_, node, options_.door.driveRoot, error) ? "" : error;
}

}  // namespace tqnode::serving
