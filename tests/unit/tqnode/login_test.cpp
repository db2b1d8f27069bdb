// The login dialogue: what the caller is asked and told for each thing typed,
// which account a check is for, and when the call ends, under each policy.
// Lookups are answered as the server answers them: from a table, and what
// was typed after the name is fed again once the answer is in.
#include "tools/tqnode/accounts/login.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tqnode {
namespace {

// Stands in for the user base. Keys are lower case and Answer folds the name it is given, so "ADA
// LINDQVIST" finds the entry "ada lindqvist" while the account keeps its own spelling. The three
// entries cover the kinds the dialogue tells apart: the guest, a user with a password hash, and a
// user with none.
class FakeAccounts {
public:
    FakeAccounts() {
        accounts_["guest"] = Account{1, "Guest", true, std::nullopt};
        accounts_["ada lindqvist"] = Account{2, "Ada Lindqvist", false, std::string("$argon2id$stored")};
        accounts_["old timer"] = Account{3, "Old Timer", false, std::nullopt};
    }
    // An account, a failure and a refusal of new accounts are separate parts of the answer. When
    // broken is set no account is given even for a name in the table, and noNewAccount is passed
    // on whenever no account is, empty meaning there is no objection.
    NameAnswer Answer(const std::string& name) const {
        NameAnswer answer;
        answer.failed = broken;
        std::string key;
        // The cast to unsigned char comes first because tolower is undefined for negative values,
        // which bytes above 0x7f become where char is signed.
        for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto it = accounts_.find(key);
        if (!broken && it != accounts_.end()) answer.account = it->second;
        if (!answer.account) answer.noNewAccount = noNewAccount;
        return answer;
    }
    // Set by a test to make each lookup fail as a whole, which is different from a name that is
    // not found.
    bool broken = false;
    // The reason a new account is refused, worded as the end of a sentence because the dialogue
    // puts it after "No user of that name here, and".
    std::string noNewAccount;

private:
    std::map<std::string, Account> accounts_;
};

using State = LoginDialogue::State;

// Feeds `typed` as the server does: a lookup the dialogue asks for is
// answered from `accounts` and what came after the name is fed again.
// Returns how much was taken; the rest is the server's to keep.
size_t Converse(LoginDialogue& dialogue, const FakeAccounts& accounts, const std::string& typed, std::string& said) {
    // Feed stops when a name needs looking up, so one string can take several rounds. With
    // "Nobody\rpw\r" the first round takes the name and its Enter, Found adds the password prompt,
    // and the second round takes "pw" and its Enter. When nothing is left, substr at the end of
    // the string gives an empty string, and feeding that is harmless.
    size_t taken = 0;
    while (true) {
        taken += dialogue.Feed(typed.substr(taken), said);
        if (dialogue.GetState() != State::LookingUp) return taken;
        dialogue.Found(accounts.Answer(dialogue.NameToLookUp()), said);
    }
}

// A check's answer as the server gives it: a name no user has, or an
// account without a password, is never right.
void Answer(LoginDialogue& dialogue, bool right, std::string& said) {
    // The account decides before `right` does: a wish for a right answer counts only for an
    // account that has a hash. That is why some cases below use CheckRight and still expect "Login
    // incorrect.".
    const std::optional<Account>& account = dialogue.CheckedAccount();
    dialogue.Checked(!account                 ? CheckOutcome::NoSuchUser
                     : !account->passwordHash ? CheckOutcome::NoPassword
                     : right                  ? CheckOutcome::Right
                                              : CheckOutcome::WrongPassword,
                     said);
}

// One step of a dialogue: what is typed (or a check's answer), what the
// caller must see next, and the state after.
struct Step {
    // For the two check kinds `typed` is not used; the step answers the check that the step before
    // left pending, so it must follow one that ends in Checking.
    enum Kind { Type, CheckRight, CheckWrong } kind;
    std::string typed;
    std::string said;  // the whole of what is said for the step
    State state;
};

// The name becomes part of the gtest test name, so it must be unique in the table and hold only
// letters, digits and underscores. The login kind and the refusal are compared once, after the
// last step, with "none" and an empty string where nobody was let in or turned away yet.
struct DialogueCase {
    const char* name;
    LoginPolicy policy;
    std::vector<Step> steps;
    std::string loginKind;  // at the end
    std::string refusal;
};

// The values are given by position: whether guests may come in, whether an unknown name may make
// an account, how many wrong logins end the call, and the name the guest goes by. The cases run
// under kDefault expect guests, no new accounts and an end at the third wrong login.
const LoginPolicy kDefault{};
const LoginPolicy kNoGuest{false, false, 3};
const LoginPolicy kNewUsers{true, true, 3};
const LoginPolicy kNewUsersNoGuest{false, true, 3};
const LoginPolicy kVisitorIsTheGuest{true, false, 3, "Visitor"};

// Each case starts with a fresh dialogue at the name prompt, and its steps build on each other.
// Literals such as "se\x7f" "cret" are split because a hex escape would otherwise swallow the c,
// itself a hex digit. In BackspaceEditsTheName, "Adx" loses its x, gains an A and loses that too,
// so "Ad" and "a Lindqvist" make the name; each erasure echoes as back, space, back. Unknown names
// get the same password prompt and the same failure text as known ones unless new accounts are
// allowed; only LoginKind tells them apart.
const DialogueCase kCases[] = {
    {"EnterAloneIsTheGuest", kDefault, {{Step::Type, "\r", "\r\n", State::Admitted}}, "guest", ""},
    {"GuestByName", kDefault, {{Step::Type, "guest\r\n", "guest\r\n", State::Admitted}}, "guest", ""},
    {"UnknownNameIsAskedItsPasswordAsAnyName", kDefault,
     {{Step::Type, "Nobody\rpw\r", "Nobody\r\nPassword: \r\n", State::Checking},
      {Step::CheckRight, "", "Login incorrect.\r\n\r\nName: ", State::Name}},
     "unknown-name", ""},
    {"TheGuestByTheNameTheSysopGaveIt", kVisitorIsTheGuest,
     {{Step::Type, "visitor\r", "visitor\r\n", State::Admitted}}, "guest", ""},
    {"TheGuestAccountsOwnNameIsThenAnyName", kVisitorIsTheGuest,
     {{Step::Type, "Guest\r", "Guest\r\nPassword: ", State::Password}}, "none", ""},
    {"LfCrIsOneEnter", kDefault,
     {{Step::Type, "Ada Lindqvist\n\rsecret\n\r", "Ada Lindqvist\r\nPassword: \r\n", State::Checking},
      {Step::CheckWrong, "", "Login incorrect.\r\n\r\nName: ", State::Name},
      // The CR left over (the server keeps it for the next prompt) ends
      // nothing; an Enter after it does.
      {Step::Type, "\r", "", State::Name},
      {Step::Type, "\r", "\r\n", State::Admitted}},
     "guest", ""},
    {"KnownNameAsksThePasswordWithoutEcho", kDefault,
     {{Step::Type, "Ada Lindqvist\r", "Ada Lindqvist\r\nPassword: ", State::Password},
      {Step::Type, "se\x7f" "cret", "", State::Password},
      {Step::Type, "\r", "\r\n", State::Checking},
      {Step::CheckRight, "", "", State::Admitted}},
     "password", ""},
    {"NameAndPasswordInOneRead", kDefault,
     {{Step::Type, "ada lindqvist\r\nsecret\r\n", "ada lindqvist\r\nPassword: \r\n", State::Checking},
      {Step::CheckRight, "", "", State::Admitted}},
     "password", ""},
    {"BackspaceEditsTheName", kDefault,
     {{Step::Type, "Adx\bA\x7f" "a Lindqvist\r", "Adx\b \bA\b \ba Lindqvist\r\nPassword: ", State::Password}},
     "none", ""},
    {"WrongPasswordAsksForTheNameAgain", kDefault,
     {{Step::Type, "Ada Lindqvist\rnope\r", "Ada Lindqvist\r\nPassword: \r\n", State::Checking},
      {Step::CheckWrong, "", "Login incorrect.\r\n\r\nName: ", State::Name},
      {Step::Type, "\r", "\r\n", State::Admitted}},
     "guest", ""},
    {"ThreeWrongEndTheCall", kDefault,
     {{Step::Type, "Ada Lindqvist\rx\r", "Ada Lindqvist\r\nPassword: \r\n", State::Checking},
      {Step::CheckWrong, "", "Login incorrect.\r\n\r\nName: ", State::Name},
      {Step::Type, "Ada Lindqvist\rx\r", "Ada Lindqvist\r\nPassword: \r\n", State::Checking},
      {Step::CheckWrong, "", "Login incorrect.\r\n\r\nName: ", State::Name},
      {Step::Type, "Ada Lindqvist\rx\r", "Ada Lindqvist\r\nPassword: \r\n", State::Checking},
      {Step::CheckWrong, "", "Login incorrect.\r\nGoodbye!\r\n", State::Refused}},
     "wrong-password", "login-failed"},
    {"NoPasswordSetIsNeverRight", kDefault,
     {{Step::Type, "old timer\rwhatever\r", "old timer\r\nPassword: \r\n", State::Checking},
      {Step::CheckRight, "", "Login incorrect.\r\n\r\nName: ", State::Name}},
     "no-password", ""},
    {"NoGuestEnterAskesAgain", kNoGuest, {{Step::Type, "\r", "\r\nName: ", State::Name}}, "none", ""},
    {"NoGuestUnknownNameGetsAPasswordPrompt", kNoGuest,
     {{Step::Type, "Nobody\rpw\r", "Nobody\r\nPassword: \r\n", State::Checking},
      {Step::CheckRight, "", "Login incorrect.\r\n\r\nName: ", State::Name}},
     "unknown-name", ""},
    {"NoGuestTheGuestByNameIsUnknown", kNoGuest,
     {{Step::Type, "Guest\r", "Guest\r\nPassword: ", State::Password}}, "none", ""},
    {"NewUserSaysYes", kNewUsers,
     {{Step::Type, "Cleo\r", "Cleo\r\nNo user of that name here.\r\nMake an account as Cleo? (Y/N) ", State::Confirm},
      {Step::Type, "q", "", State::Confirm},
      {Step::Type, "y", "Y\r\nChoose a password (8 to 128 characters): ", State::NewPassword},
      {Step::Type, "short\r", "\r\nSorry, a password has 8 to 128 characters.\r\nChoose a password (8 to 128 characters): ",
       State::NewPassword},
      {Step::Type, "long enough\r", "\r\nType it once more: ", State::NewPasswordAgain},
      {Step::Type, "long enougH\r", "\r\nThe two were not the same.\r\nChoose a password (8 to 128 characters): ",
       State::NewPassword},
      {Step::Type, "long enough\rlong enough\r", "\r\nType it once more: \r\n", State::Creating}},
     "none", ""},
    {"NewUserSaysNoAndIsTheGuest", kNewUsers,
     {{Step::Type, "Cleo\rN", "Cleo\r\nNo user of that name here.\r\nMake an account as Cleo? (Y/N) N\r\n",
       State::Admitted}},
     "guest", ""},
    {"NewUserSaysNoWithoutAGuest", kNewUsersNoGuest,
     {{Step::Type, "Cleo\rn", "Cleo\r\nNo user of that name here.\r\nMake an account as Cleo? (Y/N) N\r\n\r\nName: ",
       State::Name}},
     "none", ""},
    {"TypingDuringACheckIsNotTaken", kDefault,
     {{Step::Type, "Ada Lindqvist\rx\r", "Ada Lindqvist\r\nPassword: \r\n", State::Checking},
      {Step::Type, "more\r", "", State::Checking},
      {Step::CheckRight, "", "", State::Admitted}},
     "password", ""},
};

// The fixture holds no state; the accounts and the dialogue are made inside the test, so no case
// can affect another.
class LoginDialogueTest : public testing::TestWithParam<DialogueCase> {};

TEST_P(LoginDialogueTest, SaysAndDoes) {
    const DialogueCase& c = GetParam();
    FakeAccounts accounts;
    LoginDialogue dialogue(c.policy);
    // `said` is new in each step, so a step is compared with its own output alone, and text that
    // comes out one step early or late fails at that step. The checks do not stop the test, so
    // later steps still run and report under their own step number.
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1));
        std::string said;
        if (step.kind == Step::Type) Converse(dialogue, accounts, step.typed, said);
        else Answer(dialogue, step.kind == Step::CheckRight, said);
        EXPECT_EQ(said, step.said);
        EXPECT_EQ(dialogue.GetState(), step.state);
    }
    EXPECT_EQ(dialogue.LoginKind(), c.loginKind);
    EXPECT_EQ(dialogue.Refusal(), c.refusal);
}

// The generator names each test after its case, so a failure or a filter shows the case's name in
// place of an index.
INSTANTIATE_TEST_SUITE_P(Cases, LoginDialogueTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DialogueCase>& info) { return std::string(info.param.name); });

TEST(LoginDialogue, TheCheckGetsTheAccountAndThePasswordAsText) {
    FakeAccounts accounts;
    LoginDialogue dialogue(kDefault);
    std::string said;
    // The typed bytes are taken as code page 437, where 0x82 is one character; the check must get
    // it as the two UTF-8 bytes c3 a9, or a password set elsewhere as UTF-8 would not match.
    Converse(dialogue, accounts, "ADA LINDQVIST\r\x82t\x82 2024\r", said);  // e acute in code page 437
    ASSERT_EQ(dialogue.GetState(), State::Checking);
    ASSERT_TRUE(dialogue.CheckedAccount());
    EXPECT_EQ(dialogue.CheckedAccount()->id, 2);
    EXPECT_EQ(dialogue.CheckedAccount()->passwordHash, std::string("$argon2id$stored"));
    EXPECT_EQ(dialogue.TakePassword().Text(), "\xc3\xa9t\xc3\xa9 2024");
    // Taking the password empties the dialogue's copy, so whoever runs the check must keep the
    // first result. Checked below needs only the outcome, not the password.
    EXPECT_TRUE(dialogue.TakePassword().Empty()) << "taken once";
    dialogue.Checked(CheckOutcome::Right, said);
    // The name comes from the account found, not from the capitals that were typed.
    EXPECT_EQ(dialogue.AdmittedAccount().name, "Ada Lindqvist");
}

// A name and password given together (an SSH client): the same check as
// typed ones; a name no user has, or the guest's, is checked and never right.
TEST(LoginDialogue, CredentialsGivenTogetherAreCheckedAsTypedOnes) {
    // FakeAccounts does not trim, so "  Ada Lindqvist " finding account 2 shows that the dialogue
    // strips the spaces before the lookup. "guest" is in the table and still expects no account:
    // the guest comes in by name at the prompt, but not with a password given alongside.
    struct Case {
        const char* name;
        std::optional<int64_t> account;
        bool right;
        State after;
        const char* kind;
    } cases[] = {
        {"ADA LINDQVIST", 2, true, State::Admitted, "password"},
        {"  Ada Lindqvist ", 2, false, State::Name, "wrong-password"},
        {"Nobody", std::nullopt, true, State::Name, "unknown-name"},
        {"guest", std::nullopt, true, State::Name, "unknown-name"},
        {"Old Timer", 3, true, State::Name, "no-password"},
    };
    // As the server does: the name looked up, then the check.
    auto give = [](LoginDialogue& dialogue, const FakeAccounts& accounts, const char* name, Secret password) {
        std::string said;
        dialogue.Credentials(name, std::move(password));
        // The lookup is answered only if the dialogue asks for one, so a name that it settles by
        // itself also fits this helper.
        if (dialogue.GetState() == State::LookingUp) dialogue.Found(accounts.Answer(dialogue.NameToLookUp()), said);
        EXPECT_EQ(said, "") << "nothing for the caller: the SSH client says what its user sees";
    };
    for (const Case& c : cases) {
        FakeAccounts accounts;
        // Guests are allowed here on purpose: the "guest" row must fail even under a policy that
        // admits the guest at the prompt. With three attempts, one wrong answer leads back to Name
        // and not to Refused.
        LoginDialogue dialogue({true, false, 3});
        give(dialogue, accounts, c.name, Secret("\xc3\xa9t\xc3\xa9 2024"));
        ASSERT_EQ(dialogue.GetState(), State::Checking) << c.name;
        // Comparing optionals lets one line cover both outcomes: two empty ones are equal, and an
        // id never equals an empty one.
        EXPECT_EQ(dialogue.CheckedAccount() ? std::optional<int64_t>(dialogue.CheckedAccount()->id) : std::nullopt,
                  c.account)
            << c.name;
        EXPECT_EQ(dialogue.TakePassword().Text(), "\xc3\xa9t\xc3\xa9 2024") << "given as text, not as code page 437";
        std::string said;
        Answer(dialogue, c.right, said);
        EXPECT_EQ(dialogue.GetState(), c.after) << c.name;
        EXPECT_EQ(dialogue.LoginKind(), c.kind) << c.name;
    }
    FakeAccounts accounts;
    // With a limit of two, the first wrong answer returns the dialogue to Name, where it accepts
    // credentials again, and the second ends the call.
    LoginDialogue dialogue({true, false, 2});
    std::string said;
    for (int i = 0; i < 2; ++i) {
        give(dialogue, accounts, "Ada Lindqvist", Secret("wrong"));
        EXPECT_EQ(dialogue.TriedName(), "Ada Lindqvist");
        Answer(dialogue, false, said);
    }
    EXPECT_EQ(dialogue.GetState(), State::Refused) << "the attempts of one call run out as at the prompt";
    EXPECT_EQ(dialogue.Refusal(), "login-failed");
}

TEST(LoginDialogue, ANewAccountIsMadeOrTheNameAskedAgain) {
    FakeAccounts accounts;
    // Both rounds take the same path as far as Creating and differ only in what the server reports
    // back, since the name can be taken between the lookup and the making of the account.
    for (bool made : {true, false}) {
        SCOPED_TRACE(made ? "made" : "taken meanwhile");
        LoginDialogue dialogue(kNewUsers);
        std::string said;
        // Y is a single key without Enter, so the password starts right after it. It is typed
        // twice, and its 10 characters lie within the 8 to 128 allowed.
        Converse(dialogue, accounts, "Cleo Marsh\rYseaside-77\rseaside-77\r", said);
        ASSERT_EQ(dialogue.GetState(), State::Creating);
        EXPECT_EQ(dialogue.NewName(), "Cleo Marsh");
        EXPECT_EQ(dialogue.TakePassword().Text(), "seaside-77");
        // Clears the prompts of the conversation, so that the comparisons below see only what
        // Created says.
        said.clear();
        if (made) {
            // The account handed in is the one the caller is admitted as, with no second login;
            // the empty reason goes with success.
            dialogue.Created(Account{9, "Cleo Marsh", false, std::string("$argon2id$new")}, "", said);
            EXPECT_EQ(said, "Your account is made. Welcome, Cleo Marsh!\r\n");
            EXPECT_EQ(dialogue.GetState(), State::Admitted);
            EXPECT_EQ(dialogue.LoginKind(), "new-user");
            EXPECT_EQ(dialogue.AdmittedAccount().id, 9);
        } else {
            // No account means failure. The reason is set into the sentence and the dialogue adds
            // the full stop, so a reason must not end with one.
            dialogue.Created(std::nullopt, "a user named \"Cleo Marsh\" exists already", said);
            EXPECT_EQ(said, "Sorry, the account could not be made: a user named \"Cleo Marsh\" exists already.\r\n\r\nName: ");
            EXPECT_EQ(dialogue.GetState(), State::Name);
        }
    }
}

TEST(LoginDialogue, ANewAccountRefusedIsToldWhyAndTheNameAskedAgain) {
    FakeAccounts accounts;
    // The reason arrives with the lookup's answer, so the dialogue can tell it at once and skip
    // the Y/N question and the password prompts, which could lead nowhere.
    accounts.noNewAccount = "no more accounts can be made from your address today";
    LoginDialogue dialogue(kNewUsersNoGuest);
    std::string said;
    Converse(dialogue, accounts, "Cleo Marsh\r", said);
    EXPECT_EQ(said,
              "Cleo Marsh\r\nNo user of that name here, and no more accounts can be made from your address today.\r\n"
              "\r\nName: ");
    EXPECT_EQ(dialogue.GetState(), State::Name);
}

TEST(LoginDialogue, AUserBaseThatCannotBeReachedEndsTheCall) {
    FakeAccounts accounts;
    // A failed lookup must not pass for an unknown name. That would lead to a password prompt;
    // here the call ends at the first try, with a refusal of its own that is distinct from
    // "login-failed".
    accounts.broken = true;
    LoginDialogue dialogue(kDefault);
    std::string said;
    Converse(dialogue, accounts, "Ada\r", said);
    EXPECT_EQ(dialogue.GetState(), State::Refused);
    EXPECT_EQ(dialogue.Refusal(), "user-base-error");
    EXPECT_EQ(said, "Ada\r\nSorry, the user base cannot be reached. Please call again later.\r\n");
}

// The offer to press Enter depends on the guest flag and the "New here?" line on the flag for new
// accounts, so a caller is not invited to something the policy then denies.
TEST(LoginDialogue, TheOpeningTellsWhatThePolicyAllows) {
    struct Case {
        LoginPolicy policy;
        const char* opening;
    } cases[] = {
        {kDefault, "\r\nWelcome!\r\nType your name, or press Enter to come in as a guest.\r\n\r\nName: "},
        {kNoGuest, "\r\nWelcome!\r\nType your name.\r\n\r\nName: "},
        {kNewUsersNoGuest,
         "\r\nWelcome!\r\nType your name.\r\nNew here? Type the name you would like, and you can make an account.\r\n\r\nName: "},
    };
    for (const Case& c : cases) EXPECT_EQ(LoginDialogue(c.policy).Opening(), c.opening);
}

// Builds the long inputs and the long expected outputs alike, so the two counts in a case can be
// matched by eye.
std::string Repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// A read of many lines at once (a paste, a flood of Enters): each line is
// taken in its turn, and what is said, where the dialogue stops and the
// password the check gets are those of the lines typed one by one. What
// comes after the dialogue has moved on is left for the server to keep.
TEST(LoginDialogue, ManyLinesInOneRead) {
    // The expected text grows with the input: without a guest, 3000 Enters give 3000 new name
    // prompts ahead of the real name. Where an Enter admits or a check begins, the rest stays: of
    // 4096 Enters with a guest one is taken and 4095 are left. In the LF CR case the password ends
    // at its LF, so the last CR is the 1 byte not taken.
    struct Case {
        const char* name;
        LoginPolicy policy;
        std::string typed;
        std::string said;
        State state;
        std::string password;  // for the check, when Checking or Creating
        size_t notTaken;       // bytes at the end of `typed` left as type-ahead
    };
    const Case cases[] = {
        {"Enters, then a name and its password", kNoGuest, Repeated("\r", 3000) + "Ada Lindqvist\rs3cret\r",
         Repeated("\r\nName: ", 3000) + "Ada Lindqvist\r\nPassword: \r\n", State::Checking, "s3cret", 0},
        {"LF CR is one Enter, however many", kNoGuest, Repeated("\n\r", 300) + "Ada Lindqvist\n\rpw\n\r",
         Repeated("\r\nName: ", 300) + "Ada Lindqvist\r\nPassword: \r\n", State::Checking, "pw", 1},
        {"line feeds count as Enters too", kNoGuest, Repeated("\n", 500) + "ada lindqvist\n\n",
         Repeated("\r\nName: ", 500) + "ada lindqvist\r\nPassword: \r\n", State::Checking, "", 0},
        {"Enters after the password are not taken", kNoGuest, "Ada Lindqvist\rpw\r" + Repeated("\r", 2000),
         "Ada Lindqvist\r\nPassword: \r\n", State::Checking, "pw", 2000},
        {"names erased between the Enters", kNoGuest, Repeated("x\b\r", 1000) + "Ada Lindqvist\rpw\r",
         Repeated("x\b \b\r\nName: ", 1000) + "Ada Lindqvist\r\nPassword: \r\n", State::Checking, "pw", 0},
        {"with the guest the first Enter is taken, no more", kDefault, Repeated("\r", 4096), "\r\n", State::Admitted,
         "", 4095},
        {"a new account after many Enters", kNewUsersNoGuest,
         Repeated("\r", 1000) + "Cleo\ryseaside-77\rseaside-77\r" + Repeated("\r", 1000),
         Repeated("\r\nName: ", 1000) +
             "Cleo\r\nNo user of that name here.\r\nMake an account as Cleo? (Y/N) Y\r\n"
             "Choose a password (8 to 128 characters): \r\nType it once more: \r\n",
         State::Creating, "seaside-77", 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAccounts accounts;
        LoginDialogue dialogue(c.policy);
        std::string said;
        // Counting the bytes taken is what proves that type-ahead survives: a byte swallowed after
        // the dialogue moved on would make the total too large, even if the text said were right.
        EXPECT_EQ(Converse(dialogue, accounts, c.typed, said), c.typed.size() - c.notTaken);
        EXPECT_EQ(said, c.said);
        EXPECT_EQ(dialogue.GetState(), c.state);
        // In the other states there is no password waiting, so the field is left empty in those
        // cases and not compared.
        if (c.state == State::Checking || c.state == State::Creating) {
            EXPECT_EQ(dialogue.TakePassword().Text(), c.password);
        }
    }
}

TEST(SecretEntry, KeepsAPasswordsRoomAndEchoesOnlyTheEnter) {
    SecretEntry entry;
    // 200 characters are more than a password may have. All are reported as used, so the excess is
    // dropped and not handed back to be fed again.
    std::string echo, typed(200, 'p');
    size_t used = 0;
    EXPECT_FALSE(entry.Feed(typed, echo, used));
    EXPECT_EQ(used, 200u);
    // The control byte 01 is ignored, 7f erases the last character kept, ! takes its place and the
    // Enter ends the line: 4 bytes used, counted for this call alone.
    EXPECT_TRUE(entry.Feed("\x01\x7f!\rrest", echo, used));
    EXPECT_EQ(used, 4u) << "Enter ends the line; the rest is not taken";
    EXPECT_EQ(echo, "\r\n");
    // The one erasure removes a kept character and not one of those dropped, which leaves the
    // maximum less one, and ! fills the last place again.
    EXPECT_EQ(entry.Take().Text(), std::string(kMaxPasswordCharacters - 1, 'p') + "!");
}

}  // namespace
}  // namespace tqnode
