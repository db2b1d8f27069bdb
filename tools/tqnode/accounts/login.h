// Logging a caller in: the name typed at "Name: " (echoed as typed, with
// backspace, in a user name's room), the password typed without echo, and
// the dialogue around them: the guest, new accounts, wrong passwords. No
// I/O, no lookups and no hashing of its own: the dialogue says what it needs
// (a name looked up, a password checked, an account made), the server does
// it away from its loop and hands the answer back.
//
// The answers tell no one which names exist: a name no user has gets the
// password prompt and, after as long a check, "Login incorrect." as a wrong
// password does. The guest is Enter alone, or the one name the sysop gives
// it; a mistyped name never becomes the guest. (Only --new-users tells, as
// it must: it offers a name no user has.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tools/tqnode/accounts/account.h"
#include "tools/tqnode/accounts/password.h"
#include "tools/tqnode/base/code_page.h"

namespace tqnode {

constexpr size_t kMaxNameTyped = 30;  // a user name's room in the drop file

// Said to a caller whose name has a character outside code page 437
// (CP437 bytes, like every text for the caller), before the name prompt again.
constexpr const char* kNameOutsideCodePage =
    "User names here are in code page 437: A-Z, digits and the PC's accented letters\r\n"
    "(\x8e \x8f \x80 \x90 \xa5 \x99 \x9a \x84 \x86 \x87 \x82 \xa4 \x94 \x81 and the like); "
    "that name has a character it lacks.\r\n\r\nName: ";

// The line the caller types a name on.
class NameEntry {
public:
    // Takes typed bytes (CP437); the echo for the caller is appended to
    // `echo`. True once Enter has been typed: the name is complete and the
    // rest of `typed` is not taken.
    bool Feed(std::string_view typed, std::string& echo) {
        size_t used = 0;
        return Feed(typed, echo, used);
    }
    // The same, telling how many bytes of `typed` it took.
    bool Feed(std::string_view typed, std::string& echo, size_t& used);

    const std::string& Typed() const { return typed_; }
    void Clear() { typed_.clear(); }
    // The name holds a character code page 437 does not have (typed on a
    // UTF-8 terminal; echoed as '?').
    bool OutsideCodePage() const { return typed_.find(kOutsideCodePage) != std::string::npos; }

private:
    std::string typed_;  // CP437
};

// The line a password is typed on: nothing is echoed but the Enter.
class SecretEntry {
public:
    // As NameEntry::Feed.
    bool Feed(std::string_view typed, std::string& echo, size_t& used);

    Secret Take() { return std::move(typed_); }
    void Clear() { typed_.Clear(); }

private:
    Secret typed_;  // CP437
};

struct LoginPolicy {
    bool guest = true;      // Enter alone (or guestName) comes in as the guest
    bool newUsers = false;  // an unknown name may make an account of its own
    int attempts = 3;       // wrong logins before the call ends
    std::string guestName = kGuestName;  // typed, it comes in as the guest; empty: only Enter alone does
};

// What the user base said about a name typed.
struct NameAnswer {
    std::optional<Account> account;  // none: no user of that name
    bool failed = false;             // the user base could not be read
    std::string noNewAccount;        // with --new-users: why this caller may make no account now (CP437)
};

// How a password check came out.
enum class CheckOutcome {
    Right,
    WrongPassword,
    NoPassword,  // the account has none set: never right
    NoSuchUser,  // no account of that name (or none any more)
};

class LoginDialogue {
public:
    enum class State {
        Name,              // typing a name
        LookingUp,         // the name is being looked up: NameToLookUp(), then Found()
        Password,          // typing the password
        Confirm,           // "make an account?" Y or N
        NewPassword,       // typing a new account's password
        NewPasswordAgain,  // and once more
        Checking,          // the password is being checked: CheckedAccount(), TakePassword()
        Creating,          // a new account is being made: NewName(), TakePassword()
        Admitted,          // logged in as AdmittedAccount()
        Refused,           // the call ends: Refusal() says why
    };

    explicit LoginDialogue(LoginPolicy policy) : policy_(std::move(policy)) {}

    // The first words, ending in the name prompt: `greeting` (CP437) on a
    // line of its own unless it is empty (the sysop's welcome has said it).
    std::string Opening(const std::string& greeting = "Welcome!") const;

    // Takes what the caller typed (CP437); the words for the caller (echo,
    // prompts, answers) are appended to `say`. Typing is only taken in the
    // typing states: returns how much of `typed` was taken; the rest came
    // after the dialogue moved on (to a check, or in) and is the caller's
    // type-ahead.
    size_t Feed(const std::string& typed, std::string& say);

    // A name and a password given together, as an SSH client gives them
    // (the password as password text, UTF-8): the name is looked up
    // (LookingUp) and the check asked for (Checking) as for a password typed
    // at the prompt. A name no user has (the guest's too) is checked all the
    // same, and is never right.
    void Credentials(const std::string& name, Secret password);
    // In as `account` without a password: it proved itself otherwise (an SSH
    // key the sysop gave it); `kind` is the session log's login kind.
    void Proven(const Account& account, const std::string& kind);

    // The answer of the lookup that LookingUp asked for.
    void Found(const NameAnswer& answer, std::string& say);
    // The answer of a check that Checking asked for.
    void Checked(CheckOutcome outcome, std::string& say);
    // The account Creating asked for, made; or none, with why not.
    void Created(std::optional<Account> account, const std::string& problem, std::string& say);

    State GetState() const { return state_; }
    bool Typing() const;

    // LookingUp: the name to look up (UTF-8), a user's or the guest's.
    const std::string& NameToLookUp() const { return lookUp_; }

    // Checking: the account the name named, if any (a check with none is
    // never right, but takes as long).
    const std::optional<Account>& CheckedAccount() const { return account_; }
    // Checking, Creating: the password typed, as password text (UTF-8).
    Secret TakePassword();
    // Creating: the new account's name.
    const std::string& NewName() const { return newName_; }

    const Account& AdmittedAccount() const { return *account_; }
    // How the login went, for the session log: password, guest, new-user,
    // and for a failed one wrong-password, unknown-name, no-password, or
    // none while no name has been tried.
    const std::string& LoginKind() const { return loginKind_; }
    // Refused: the session log's "ended" (login-failed, user-base-error).
    const std::string& Refusal() const { return refusal_; }
    // The name of the last password asked for or given (UTF-8, as typed
    // less blanks at its ends), whether or not a user has it: for the log
    // of failed logins.
    const std::string& TriedName() const { return triedName_; }
    // Wrong logins in this call.
    int Failures() const { return failures_; }

private:
    void SubmitName(std::string& say);
    void LookUpGuest();
    void AskPassword(std::string& say);
    void Fail(const std::string& kind, std::string& say);

    LoginPolicy policy_;
    State state_ = State::Name;
    char pairedEnter_ = 0;  // after CR, an LF is the rest of the same Enter; after LF, a CR
    std::string lookUp_;
    bool lookingUpGuest_ = false;
    bool lookingUpCredentials_ = false;  // the name came with its password (Credentials)
    NameEntry name_;
    SecretEntry secretEntry_;
    Secret password_;     // CP437, the one typed last
    Secret firstChoice_;  // CP437, a new password typed the first time
    Secret given_;        // password text given with the name (Credentials)
    std::string triedName_;
    std::optional<Account> account_;
    std::string newName_;
    std::string loginKind_ = "none";
    std::string refusal_;
    int failures_ = 0;
};

}  // namespace tqnode
