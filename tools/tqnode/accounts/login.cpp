/*
 * Leads a caller through login as a state machine that does no input or output of its own. Feed
 * takes typed bytes, adds echo and prompts to `say`, and stops as soon as a state needs an answer
 * from outside. LookingUp is answered by Found, Checking by Checked and Creating by Created, and
 * each of these ignores a call made in another state. What is typed is in code page 437 and is
 * converted before it is looked up or checked. The dialogue ends in Admitted or Refused.
 */
#include "tools/tqnode/accounts/login.h"

#include "platform/host/cp437.h"
#include "tools/tqnode/accounts/user_base.h"
#include "tools/tqnode/accounts/user_name.h"

namespace tqnode {
namespace {

constexpr const char* kChoosePassword = "Choose a password (8 to 128 characters): ";

bool IsEnter(unsigned char c) { return c == '\r' || c == '\n'; }
bool IsBackspace(unsigned char c) { return c == 8 || c == 0x7F; }

// When the conversion yields nothing, the word "caller" stands in for the whole text.
std::string AsCp437(const std::string& utf8) {
    auto bytes = hostpc::Utf8ToCp437(utf8);
    return bytes ? *bytes : std::string("caller");
}

}  // namespace

// Takes bytes up to and with the first Enter and tells in `used` how many, leaving the rest to the
// next prompt. A line may come in many reads: typed_ keeps what came so far.
bool NameEntry::Feed(std::string_view typed, std::string& echo, size_t& used) {
    used = 0;
    for (unsigned char c : typed) {
        ++used;
        if (IsEnter(c)) {
            echo += "\r\n";
            return true;
        }
        if (IsBackspace(c)) {
            if (!typed_.empty()) {
                typed_.pop_back();
                // Steps back, overwrites the character with a blank and steps back again; with
                // nothing typed there is no echo, so the prompt is not eaten.
                echo += "\b \b";
            }
        } else if (static_cast<char>(c) == kOutsideCodePage && typed_.size() < kMaxNameTyped) {
            // The mark itself is kept and only the echo is a question mark, so it differs from a
            // question mark the caller typed.
            typed_ += static_cast<char>(c);
            echo += '?';
        } else if (c >= 0x20 && typed_.size() < kMaxNameTyped) {
            typed_ += static_cast<char>(c);
            echo += static_cast<char>(c);
        }
    }
    return false;
}

// Works like the name entry, but echoes only the line end: neither a character nor a backspace
// shows, and so neither does the length.
bool SecretEntry::Feed(std::string_view typed, std::string& echo, size_t& used) {
    used = 0;
    for (unsigned char c : typed) {
        ++used;
        if (IsEnter(c)) {
            echo += "\r\n";
            return true;
        }
        if (IsBackspace(c)) typed_.PopBack();
        else if (c >= 0x20 && typed_.Size() < kMaxPasswordCharacters) typed_.Append(static_cast<char>(c));
    }
    return false;
}

std::string LoginDialogue::Opening(const std::string& greeting) const {
    std::string text = greeting.empty() ? "\r\n" : "\r\n" + greeting + "\r\n";
    text += policy_.guest ? "Type your name, or press Enter to come in as a guest.\r\n" : "Type your name.\r\n";
    if (policy_.newUsers) text += "New here? Type the name you would like, and you can make an account.\r\n";
    return text + "\r\nName: ";
}

// The states that read the keyboard. A new one must be listed here, or Feed stops before it, and
// in Feed's `lineEntry` too if it ends with Enter.
bool LoginDialogue::Typing() const {
    switch (state_) {
    case State::Name:
    case State::Password:
    case State::Confirm:
    case State::NewPassword:
    case State::NewPasswordAgain:
        return true;
    default:
        return false;
    }
}

size_t LoginDialogue::Feed(const std::string& typed, std::string& say) {
    // Each line is taken where it lies in `typed`: the rest is not copied
    // for every Enter, so a read full of Enters costs no more than its length.
    size_t at = 0;
    // Ends when the input is used up or a state waits for an answer; the return value tells how
    // much was taken. From "Ada\rsecret\r" the first call takes 4 bytes, and the rest has to be
    // fed again after Found.
    while (at < typed.size() && Typing()) {
        // A terminal that ends its lines with CR LF, or LF CR, sends one
        // Enter in two bytes, which may come in two reads and after the
        // prompt has moved on: the second is no empty line of its own.
        if (pairedEnter_) {
            char pair = pairedEnter_;
            // Forgotten before the comparison, so only the very next byte can be the second half:
            // CR CR is two Enters, CR LF one.
            pairedEnter_ = 0;
            if (typed[at] == pair) {
                ++at;
                continue;
            }
        }
        std::string_view rest = std::string_view(typed).substr(at);
        size_t used = 0;
        // Kept because the switch may change state_, while the pairing below depends on which
        // entry took the bytes.
        State before = state_;
        switch (state_) {
        case State::Name:
            if (name_.Feed(rest, say, used)) SubmitName(say);
            break;
        case State::Password:
            if (secretEntry_.Feed(rest, say, used)) {
                password_ = secretEntry_.Take();
                state_ = State::Checking;
            }
            break;
        case State::Confirm: {
            unsigned char c = static_cast<unsigned char>(rest[0]);
            // One key answers, without Enter; any key but Y and N is used up without a sign.
            used = 1;
            if (c == 'y' || c == 'Y') {
                say += std::string("Y\r\n") + kChoosePassword;
                state_ = State::NewPassword;
            } else if (c == 'n' || c == 'N') {
                say += "N\r\n";
                // Where guests are let in, a no leads on to the guest account and not back to the
                // name.
                if (policy_.guest) {
                    LookUpGuest();
                } else {
                    name_.Clear();
                    say += "\r\nName: ";
                    state_ = State::Name;
                }
            }
            break;
        }
        case State::NewPassword:
            if (secretEntry_.Feed(rest, say, used)) {
                firstChoice_ = secretEntry_.Take();
                // Judged before the second prompt, so nobody has to repeat a password that would
                // be refused.
                std::string problem = NewPasswordProblem(PasswordFromCp437(firstChoice_));
                if (!problem.empty()) {
                    firstChoice_.Clear();
                    say += "Sorry, " + AsCp437(problem) + ".\r\n" + kChoosePassword;
                } else {
                    say += "Type it once more: ";
                    state_ = State::NewPasswordAgain;
                }
            }
            break;
        case State::NewPasswordAgain:
            if (secretEntry_.Feed(rest, say, used)) {
                password_ = secretEntry_.Take();
                bool same = password_ == firstChoice_;
                // Cleared whether or not they match; from here on only password_ holds the choice.
                firstChoice_.Clear();
                if (same) {
                    state_ = State::Creating;
                } else {
                    password_.Clear();
                    say += std::string("The two were not the same.\r\n") + kChoosePassword;
                    state_ = State::NewPassword;
                }
            }
            break;
        default:
            break;
        }
        // The line entries take bytes up to and with an Enter.
        bool lineEntry = before == State::Name || before == State::Password || before == State::NewPassword ||
                         before == State::NewPasswordAgain;
        // An entry stops at its Enter, so an Enter can only be the last byte it used. After
        // "Ada\r" a LF is awaited, and it is skipped even if it comes in a later read at the
        // password prompt.
        if (lineEntry && used > 0 && IsEnter(static_cast<unsigned char>(rest[used - 1])))
            pairedEnter_ = rest[used - 1] == '\r' ? '\n' : '\r';
        at += used;
    }
    return at;
}

// Sorts the typed name into one to ask again, the guest, or a user to look up. The two flags set
// with lookUp_ tell Found how to read the answer.
void LoginDialogue::SubmitName(std::string& say) {
    if (name_.OutsideCodePage()) {  // asked again
        name_.Clear();
        say += kNameOutsideCodePage;
        return;
    }
    // Enter alone is taken without converting anything: a read may hold
    // thousands of them.
    std::string name, ignored;
    bool valid = !name_.Typed().empty() && NormaliseUserName(hostpc::Cp437ToUtf8(name_.Typed()), name, ignored);
    if (!valid) {  // nothing but blanks: Enter alone
        name_.Clear();
        if (policy_.guest) LookUpGuest();
        else say += "Name: ";
        return;
    }
    // The guest may go by another name set in the policy. Both names are folded before they are
    // compared, and the look-up then uses kGuestName, not what was typed.
    if (policy_.guest && !policy_.guestName.empty() && FoldUserName(name) == FoldUserName(policy_.guestName)) {
        LookUpGuest();
        return;
    }
    lookUp_ = name;
    lookingUpGuest_ = false;
    lookingUpCredentials_ = false;
    state_ = State::LookingUp;
}

void LoginDialogue::LookUpGuest() {
    lookUp_ = kGuestName;
    lookingUpGuest_ = true;
    lookingUpCredentials_ = false;
    state_ = State::LookingUp;
}

void LoginDialogue::Found(const NameAnswer& answer, std::string& say) {
    if (state_ != State::LookingUp) return;
    // A guest look-up that brings no account, or one not marked as guest, is treated as a failure
    // of the user base: the caller never chose a name that could be wrong.
    if (answer.failed || (lookingUpGuest_ && !(answer.account && answer.account->guest))) {
        account_.reset();
        refusal_ = "user-base-error";
        say += "Sorry, the user base cannot be reached. Please call again later.\r\n";
        state_ = State::Refused;
        return;
    }
    if (lookingUpGuest_) {
        account_ = answer.account;
        loginKind_ = "guest";
        state_ = State::Admitted;
        return;
    }
    // The guest's account by a name other than the one the sysop gave it is
    // a name like any unknown one.
    account_ = answer.account && !answer.account->guest ? answer.account : std::nullopt;
    triedName_ = lookUp_;
    if (lookingUpCredentials_) {  // its password came with it: checked at once
        lookingUpCredentials_ = false;
        // account_ may be empty here; the check still goes ahead, and Checked turns the caller
        // away.
        state_ = State::Checking;
        return;
    }
    if (!account_ && policy_.newUsers) {
        name_.Clear();
        // The reason is worded to follow "and" in the sentence below.
        if (!answer.noNewAccount.empty()) {
            say += "No user of that name here, and " + answer.noNewAccount + ".\r\n\r\nName: ";
            state_ = State::Name;
            return;
        }
        // Kept apart, since name_ has just been cleared and the account is made only after the
        // password was chosen.
        newName_ = lookUp_;
        say += "No user of that name here.\r\nMake an account as " + AsCp437(lookUp_) + "? (Y/N) ";
        state_ = State::Confirm;
        return;
    }
    // A name no user has gets a password prompt like a known one, and the
    // same answer after as long a check.
    AskPassword(say);
}

void LoginDialogue::AskPassword(std::string& say) {
    secretEntry_.Clear();
    say += "Password: ";
    state_ = State::Password;
}

// For a name and password that come together, without prompts. Taken only while the name is being
// asked for; it passes over the password prompt and goes from the look-up straight to the check.
void LoginDialogue::Credentials(const std::string& typedName, Secret password) {
    if (state_ != State::Name) return;
    account_.reset();
    triedName_ = typedName;
    // Held apart from password_, which has bytes in code page 437: this one is handed on as it
    // came.
    given_ = std::move(password);
    std::string name, ignored;
    if (!NormaliseUserName(typedName, name, ignored)) {  // no user's name: checked all the same
        // With account_ empty, so even a Right answer cannot admit this caller.
        state_ = State::Checking;
        return;
    }
    triedName_ = name;
    lookUp_ = name;
    lookingUpGuest_ = false;
    lookingUpCredentials_ = true;
    state_ = State::LookingUp;
}

// Admits a caller whose identity was settled elsewhere. It does not look at the state, so the
// caller of this method has to have the proof first.
void LoginDialogue::Proven(const Account& account, const std::string& kind) {
    account_ = account;
    loginKind_ = kind;
    state_ = State::Admitted;
}

// Hands the password over for the check or the new account and gives it up here: one that came
// with Credentials goes first, otherwise the typed one is converted.
Secret LoginDialogue::TakePassword() {
    if (!given_.Empty()) return std::move(given_);
    Secret password = PasswordFromCp437(password_);
    password_.Clear();
    return password;
}

void LoginDialogue::Checked(CheckOutcome outcome, std::string& say) {
    if (state_ != State::Checking) return;
    // Both are cleared before the outcome is looked at, so no path leaves a password behind.
    password_.Clear();
    given_.Clear();
    switch (outcome) {
    case CheckOutcome::Right:
        if (account_) {  // a check for no account is never right
            loginKind_ = "password";
            state_ = State::Admitted;
            return;
        }
        Fail("unknown-name", say);
        return;
    case CheckOutcome::WrongPassword: Fail("wrong-password", say); return;
    case CheckOutcome::NoPassword: Fail("no-password", say); return;
    case CheckOutcome::NoSuchUser: Fail("unknown-name", say); return;
    }
}

// Every kind of failure gives the caller the same words; only loginKind_ tells them apart.
void LoginDialogue::Fail(const std::string& kind, std::string& say) {
    loginKind_ = kind;
    ++failures_;
    account_.reset();
    name_.Clear();
    say += "Login incorrect.\r\n";
    // Failures add up across names, since a new name does not reset the count. With 3 attempts the
    // third failure ends the call.
    if (failures_ >= policy_.attempts) {
        refusal_ = "login-failed";
        say += "Goodbye!\r\n";
        state_ = State::Refused;
        return;
    }
    say += "\r\nName: ";
    state_ = State::Name;
}

void LoginDialogue::Created(std::optional<Account> account, const std::string& problem, std::string& say) {
    if (state_ != State::Creating) return;
    password_.Clear();
    if (account) {
        account_ = std::move(account);
        loginKind_ = "new-user";
        // Reads the name from account_, because `account` has been moved from.
        say += "Your account is made. Welcome, " + AsCp437(account_->name) + "!\r\n";
        state_ = State::Admitted;
        return;
    }
    // Back to the name without counting a failed attempt: a name taken meanwhile, say, is no wrong
    // password.
    name_.Clear();
    say += "Sorry, the account could not be made: " + AsCp437(problem) + ".\r\n\r\nName: ";
    state_ = State::Name;
}

}  // namespace tqnode
