// From the caller's first byte to a node: the login dialogue's prompts, the
// name looked up and the password checked on workers once the address and
// the account may have their answer, a node claimed and the account logged
// in, the door queued for its turn.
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
constexpr auto kBusyNotice = std::chrono::seconds(2);  // a login waiting this long for the user base is told why
// After an account's slow-down, a caller has at least this long to hear the answer.
constexpr auto kLoginAfterSlowDown = std::chrono::seconds(15);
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
    case LoginDialogue::State::LookingUp:
        if (!s.lookingUp) LookUp(s);
        break;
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

// The name typed, looked up on a reader of the user base; with --new-users,
// whether a name no user has may become this caller's account.
void Server::LookUp(Session& s) {
    s.lookingUp = true;
    PinWhileAnswered(s);
    std::string name = s.dialogue->NameToLookUp();
    bool newUsers = options_.login.newUsers;
    bool addressMayMake = !newUsers || newAccounts_.MayMake(s.addressKey, Clock::now());
    int64_t maxUsers = options_.maxUsers;
    ReadFor(s, [this, name, newUsers, addressMayMake, maxUsers](UserBase& base) {
        NameAnswer answer;
        std::string error;
        answer.account = base.FindAccount(name, error);
        if (answer.account) answer.account->passwordHash.reset();  // read again when the password is checked
        if (error.empty() && !answer.account && newUsers) {
            if (!addressMayMake) {
                answer.noNewAccount = "no more accounts can be made from your address today";
            } else {
                auto count = base.CountUsers(error);
                if (count && *count >= maxUsers) answer.noNewAccount = "this BBS takes no new accounts just now";
            }
        }
        answer.failed = !error.empty();
        return std::function<void(Session&)>([this, answer, error](Session& s) {
            s.lookingUp = false;
            if (answer.failed) LogError(s, error);
            if (s.phase != Phase::Login || !s.Connected()) return;
            std::string say;
            s.dialogue->Found(answer, say);
            Say(s, say);
            AfterDialogue(s);
        });
    });
}

// A password to check (or a new account's to hash) goes to a worker once
// the account may have its answer (at once unless wrong passwords for it
// have come in a row, from wherever) and then the caller's address may (at
// once unless it has got a few wrong in a row itself). The hash is read
// last, so a password changed after the name was typed is the one checked.
void Server::StartCheck(Session& s) {
    Clock::time_point now = Clock::now();
    if (s.check == Check::None) {
        s.accountWaited = false;
        s.addressReserved = false;
        s.checkedAccount.reset();
        // A name no user has is checked all the same, and never right.
        if (s.dialogue->GetState() == LoginDialogue::State::Checking) s.checkedAccount = s.dialogue->CheckedAccount();
        if (s.checkedAccount) s.loggedUser = s.checkedAccount->name;
    }
    if ((s.check == Check::HeldForAccount || s.check == Check::HeldForAddress) && s.checkAt > now) return;
    if (s.checkedAccount) {
        ReadForCheck(s);
        return;
    }
    if (!s.addressReserved) {
        s.addressReserved = true;
        s.checkAt = throttle_.Reserve(s.addressKey, now);
        if (s.checkAt > now) {
            s.check = Check::HeldForAddress;  // CheckDeadlines comes back at checkAt
            return;
        }
    }
    SubmitCheck(s, std::nullopt);
}

void Server::ReadForCheck(Session& s) {
    s.check = Check::Reading;
    PinWhileAnswered(s);
    Account account = *s.checkedAccount;
    ReadFor(s, [this, account](UserBase& base) {
        UserBase::CheckFacts facts;
        std::string error;
        UserBase::Outcome outcome = base.ReadForCheck(account, facts, error);
        std::chrono::milliseconds wait = AccountWait(facts.row, WallClockMs());
        return std::function<void(Session&)>([this, outcome, facts, error, wait](Session& s) {
            s.check = Check::None;
            if (s.phase != Phase::Login || !s.Connected()) return;
            Clock::time_point now = Clock::now();
            switch (outcome) {
            case UserBase::Outcome::Failed:
                LogError(s, error);
                EndCall(s, "Sorry, the user base cannot be reached. Please call again later.\r\n", "user-base-error");
                return;
            case UserBase::Outcome::Gone:  // deleted or renamed since the name was typed
                s.checkedAccount.reset();
                s.check = Check::Reading;  // not None: the check goes on
                StartCheck(s);
                return;
            case UserBase::Outcome::Done:
                break;
            }
            if (!s.accountWaited) {
                s.accountWaited = true;
                if (wait.count() > 0) {
                    // Once a check; a caller made to wait here has that
                    // long more to log in.
                    s.check = Check::HeldForAccount;
                    s.checkAt = now + wait;
                    s.loginDeadline = std::max(s.loginDeadline, s.checkAt + kLoginAfterSlowDown);
                    return;
                }
            }
            if (!s.addressReserved) {
                s.addressReserved = true;
                s.checkAt = throttle_.Reserve(s.addressKey, now);
                if (s.checkAt > now) {
                    s.check = Check::HeldForAddress;  // then read again
                    return;
                }
            }
            SubmitCheck(s, facts.passwordHash);
        });
    });
}

void Server::SubmitCheck(Session& s, std::optional<std::string> hash) {
    PasswordWorkers::Job job;
    job.ticket = static_cast<uint64_t>(s.id);
    if (s.dialogue->GetState() == LoginDialogue::State::Creating) {
        job.kind = PasswordWorkers::Job::Kind::Hash;
    } else {
        job.kind = PasswordWorkers::Job::Kind::Verify;
        job.storedHash = hash;
        s.checkedHash = std::move(hash);
    }
    job.password = s.dialogue->TakePassword();
    s.check = Check::Running;
    PinWhileAnswered(s);  // its place is held for the answer
    passwords_.Submit(std::move(job));
}

void Server::OnPasswordResults() {
    for (PasswordWorkers::Result& result : passwords_.TakeResults()) {
        Session* s = FindSession(static_cast<int>(result.ticket));
        if (!s) continue;
        Touch(*s);
        s->check = Check::None;
        PinWhileAnswered(*s);
        if (result.kind == PasswordWorkers::Job::Kind::Verify) OnChecked(*s, result.ok);
        else OnHashed(*s, result.ok, result.hash);
    }
}

void Server::OnChecked(Session& s, bool right) {
    CheckOutcome outcome = !s.checkedAccount ? CheckOutcome::NoSuchUser
                           : !s.checkedHash  ? CheckOutcome::NoPassword
                           : right           ? CheckOutcome::Right
                                             : CheckOutcome::WrongPassword;
    // Counted whether or not the caller is still there to hear the answer.
    if (outcome == CheckOutcome::Right) {
        throttle_.Succeeded(s.addressKey, s.checkedAccount->id);
    } else {
        throttle_.Failed(s.addressKey, Clock::now(),
                         s.checkedAccount ? std::optional<int64_t>(s.checkedAccount->id) : std::nullopt);
        RecordFailedLogin(s, s.dialogue->TriedName(),
                          outcome == CheckOutcome::NoSuchUser   ? "unknown-name"
                          : outcome == CheckOutcome::NoPassword ? "no-password"
                                                                : "wrong-password");
        if (outcome == CheckOutcome::WrongPassword) {
            Account account = *s.checkedAccount;
            WriteFor(s, [this, account](UserBase& base, UnsavedRecords&) {
                AccountRow row;
                std::string error;
                UserBase::Outcome counted = base.CountFailedLogin(account, WallClockMs(), row, error);
                return std::function<void(Session&)>([this, counted, error](Session& s) {
                    if (counted == UserBase::Outcome::Failed) LogError(s, error);
                });
            });
        }
        s.checkedHash.reset();
    }
    s.checkedAccount.reset();
    if (s.phase != Phase::Login || !s.Connected()) return;
    std::string say;
    s.dialogue->Checked(outcome, say);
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
    if (!made) {
        std::string say;
        s.dialogue->Created(std::nullopt, "no memory for the password's hash", say);
        Say(s, say);
        AfterDialogue(s);
        return;
    }
    if (!newAccounts_.MayMake(s.addressKey, Clock::now())) {  // made meanwhile from another of its connections
        std::string say;
        s.dialogue->Created(std::nullopt, "no more accounts can be made from your address today", say);
        Say(s, say);
        AfterDialogue(s);
        return;
    }
    std::string name = s.dialogue->NewName();
    int64_t maxUsers = options_.maxUsers;
    WriteFor(s, [this, name, hash, maxUsers](UserBase& base, UnsavedRecords&) {
        std::string error;
        std::optional<Account> account;
        if (base.Add(name, {}, hash, error, maxUsers)) account = base.FindAccount(name, error);
        if (account) account->passwordHash.reset();
        return std::function<void(Session&)>([this, account, error](Session& s) {
            if (s.phase != Phase::Login || !s.Connected()) return;
            if (account) newAccounts_.Made(s.addressKey, Clock::now());
            std::string say;
            s.dialogue->Created(account, error, say);
            Say(s, say);
            AfterDialogue(s);
        });
    });
}

// Logged in: the caller gets a node (unless its address has as many calls
// on nodes as it may, or the account is on as many nodes as it may be), the
// call is counted, and the door starts (once the terminal type is known,
// when one was promised).
void Server::Admit(Session& s) {
    LeaveLogin(s);
    Account account = s.dialogue->AdmittedAccount();
    s.loggedUser = account.name;
    s.guest = account.guest;
    // Both bounds apply: the calls from one address on nodes, and the
    // nodes one account is on.
    if (std::string problem = DoorsFromAddressProblem(s); !problem.empty()) {
        EndCall(s, problem, "address-busy");
        return;
    }
    if (!account.guest) {
        // Only someone who has typed the account's password hears this.
        int& calls = callsOfAccount_[account.id];
        if (calls >= options_.nodesPerUser) {
            if (calls == 0) callsOfAccount_.erase(account.id);
            EndCall(s, "That account is in use on another node just now. Please call again later.\r\n",
                    "account-in-use");
            return;
        }
        ++calls;
        s.heldAccount = account.id;
    }
    // The lowest free node whose configuration is sound (a CONFIG.<n> that
    // went bad since the start is passed over): read here, beside the node's
    // lock, a small file the door's start reads again.
    int node = nodes_.ClaimLowest(s.id, NodeFacts(s), [this](int n) { return NodeProblem(n); });
    if (node == 0) {
        EndCall(s, "All nodes are busy. Please call again later.\r\n", "nodes-busy");
        return;
    }
    s.node = node;
    DoorsOfAddress& fromAddress = doorsOfAddress_[s.addressKey];
    ++fromAddress.calls;
    if (s.guest) ++fromAddress.guests;
    s.holdsAddressPlace = true;
    time_t now = time(nullptr);
    std::string today = LocalTime(now, "%Y-%m-%d"), dateOn = LocalTime(now, "%m-%d-%y"), timeOn = LocalTime(now, "%H:%M");
    std::optional<std::string> checkedHash = s.checkedHash;
    s.checkedHash.reset();
    s.admitting = true;
    s.busyNoticeAt = Clock::now() + kBusyNotice;
    WriteFor(s, [this, account, checkedHash, today, dateOn, timeOn](UserBase& base, UnsavedRecords& unsaved) {
        std::vector<UnsavedRecords::Dropped> dropped;
        std::string error;
        std::optional<User> user;
        UserBase::LoginNotes notes;
        // The records of the user's last calls that could not be stored go
        // in first: they hold the time left that this call starts from.
        UserBase::Outcome outcome = UserBase::Outcome::Failed;
        if (unsaved.Store(base, account.id, dropped, error))
            outcome = base.LogInAccount(account, checkedHash, today, dateOn, timeOn, user, notes, error);
        return std::function<void(Session&)>([this, outcome, user, notes, error, dropped](Session& s) {
            ReportUnsaved(dropped);
            OnLoggedIn(s, outcome, user, notes, error);
        });
    });
}

void Server::OnLoggedIn(Session& s, UserBase::Outcome outcome, std::optional<User> user,
                        const UserBase::LoginNotes& notes, const std::string& error) {
    s.admitting = false;
    s.busyNoticeAt = {};
    if (s.phase != Phase::Login) return;  // the call has ended meanwhile
    if (outcome == UserBase::Outcome::Failed) {
        LogError(s, error);
        EndCall(s, "Sorry, the user base cannot be reached. Please call again later.\r\n", "user-base-error");
        return;
    }
    if (outcome == UserBase::Outcome::Gone) {  // deleted, renamed or given a new password since the check
        EndCall(s, "Login incorrect.\r\nGoodbye!\r\n", "login-failed");
        return;
    }
    s.user = std::move(user);
    nodes_.Describe(s.node, s.id, NodeFacts(s));
    auto cp437Name = hostpc::Utf8ToCp437(*s.user->Find("userName"));
    Say(s, "Hello, " + (cp437Name ? *cp437Name : std::string("caller")) + "! You are on node " +
               std::to_string(s.node) + ".\r\n");
    if (notes.failedBefore > 0)
        Say(s, std::to_string(notes.failedBefore) +
                   (notes.failedBefore == 1 ? " wrong password has" : " wrong passwords have") +
                   " been typed for your name since you last logged in.\r\n");
    if (notes.rowBefore.failedInRow >= kFreeFailuresInRow)
        Say(s, "After " + std::to_string(notes.rowBefore.failedInRow) +
                   " wrong ones in a row, logins to your name are answered slowly for a while.\r\n");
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
        Touch(*s);
        if (s->admitDue) {
            s->admitDue = false;
            Admit(*s);
        } else if (s->launchDue) {
            LaunchDoor(*s);
        } else if (s->doorDue && !s->preparing) {
            StartDoorFor(*s);
        }
    });
}

// The caller at the prompts typed (or, over SSH, spoke the protocol): it is
// no longer silent, and its first wait is over; the whole login's time is
// left.
void Server::Acted(Session& s) {
    if (s.phase != Phase::Login) return;
    if (s.loginPlace) s.loginPlace->Acted(static_cast<uint64_t>(s.id), Clock::now());
    if (s.typedAtLogin) return;
    s.typedAtLogin = true;
    Touch(s);  // its timer moves on to the login's own deadline
    s.loginDeadline = std::max(s.loginDeadline, s.loginStartedAt + std::chrono::seconds(options_.loginTimeoutSecs));
}

// A caller waiting for the answer to what it typed (its name looked up, its
// password read and checked) keeps its place whatever comes; it goes back
// to the quiet order once the answer has come.
void Server::PinWhileAnswered(Session& s) {
    if (!s.loginPlace) return;
    bool waits = s.lookingUp || s.check == Check::Reading || s.check == Check::Running;
    s.loginPlace->Pin(static_cast<uint64_t>(s.id), waits);
}

// A check already on a worker runs to its end, and the login place stays
// taken until then (it goes back when the session goes): callers who hang
// up, or time out, at once must not pile up checks past the login limits.
void Server::LeaveLogin(Session& s) {
    if (!s.loginPlace || s.check == Check::Running) return;
    s.loginPlace->Give(static_cast<uint64_t>(s.id));
    s.loginPlace = nullptr;
}

// Callers from one address on nodes at once are bounded, guests more
// tightly: one address cannot take every node. What the caller is told when
// the address has its share; empty when it may have a node.
std::string Server::DoorsFromAddressProblem(const Session& s) const {
    auto held = doorsOfAddress_.find(s.addressKey);
    if (held == doorsOfAddress_.end()) return "";
    auto told = [](int most, const char* who) {
        return "Sorry, " + std::to_string(most) + (most == 1 ? " call" : " calls") + " from your address" + who +
               " may be on the BBS at once, and that many are. Please call again later.\r\n";
    };
    if (held->second.calls >= options_.maxDoorsPerAddress) return told(options_.maxDoorsPerAddress, "");
    if (s.guest && held->second.guests >= options_.maxGuestDoorsPerAddress)
        return told(options_.maxGuestDoorsPerAddress, " as the guest");
    return "";
}

// Why a node cannot be handed out now (its configuration went bad since
// the start); empty when it can.
std::string Server::NodeProblem(int node) const {
    std::string error;
    return CheckNodeConfig(dir_, node, options_.door.driveRoot, error) ? "" : error;
}

}  // namespace tqnode::serving
