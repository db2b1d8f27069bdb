// The user base: logging in, the guest account, the day's time, what the
// door hands back, many nodes at once, names and their one rule, accounts
// named by id and name, and a file of the layout before versions brought up
// to date.
#include "tools/tqnode/accounts/user_base.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "tools/tqnode/accounts/password.h"
#include "tools/tqnode/accounts/unsaved_records.h"
#include "tools/tqnode/dropfiles/records.h"

namespace tqnode {
namespace {

// Exercises the user base on a real database file in a temporary directory made anew for a test.
// Logging in counts the call, gives a new day its time and returns the user's values; these fill
// the drop file for a door, and StoreSessionEnd writes back what the door changed. Accounts with
// their password state are looked up separately from those values. Most checks go through LogIn
// and Get, so reading a user this way also counts a call.
class UserBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dirTemplate[] = "/tmp/tqnode-users-XXXXXX";
        ASSERT_TRUE(mkdtemp(dirTemplate));
        dir_ = dirTemplate;
        path_ = dir_ + "/users.db";
        std::string error;
        ASSERT_TRUE(base_.Open(path_, error)) << error;
    }
    void TearDown() override {
        // The two suffixes are SQLite's side files. They have to go as well, because rmdir removes
        // nothing but an empty directory.
        for (const char* suffix : {"", "-wal", "-shm"}) unlink((path_ + suffix).c_str());
        rmdir(dir_.c_str());
    }
    // A failed login is recorded and yields an empty User, so the test runs on and its later
    // checks fail with "<missing>". The shown date and time stay fixed even when another day is
    // passed.
    User LogIn(const std::string& name, const std::string& day = "2024-05-01") {
        std::string error;
        auto user = base_.LogIn(name, day, "05-01-24", "10:00", error);
        EXPECT_TRUE(user) << error;
        return user ? *user : User{};
    }
    static std::string Get(const User& u, const char* column) {
        const std::string* v = u.Find(column);
        return v ? *v : "<missing>";
    }

    std::string dir_, path_;
    UserBase base_;
};

TEST_F(UserBaseTest, NamesThatLogIn) {
    std::string error;
    ASSERT_TRUE(base_.Add("Ada Lindqvist", {}, error)) << error;
    ASSERT_TRUE(base_.Add("Björn Ågren", {}, error)) << error;
    ASSERT_TRUE(base_.Add("àke", {}, error)) << error;
    struct Case {
        const char* typed;
        const char* user;
    };
    const Case cases[] = {
        {"Ada Lindqvist", "Ada Lindqvist"},
        {"  ada LINDQVIST ", "Ada Lindqvist"},
        {"", kGuestName},
        {"Nobody Here", kGuestName},
        {"ada' OR '1'='1", kGuestName},
        {"Björn Ågren", "Björn Ågren"},
        {"BJÖRN ÅGREN", "Björn Ågren"},  // the capitals of code page 437 fold too
        {"björn ågren", "Björn Ågren"},
        {"bjorn agren", kGuestName},      // an accent is no case
        {"ÀKE", kGuestName},              // no À in code page 437: no such name
        {"àke", "àke"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        // The name comes back as it was stored, not as typed: blanks around it are dropped and
        // case is folded. A name that matches nobody lands on the guest account without an error.
        EXPECT_EQ(Get(LogIn(c.typed), "userName"), c.user);
    }
}

TEST_F(UserBaseTest, NamesAreDataNeverSql) {
    std::string error;
    const std::string tricky = "Bob'); DROP TABLE users;--";
    // Pasted into a statement, this value would be read as two strings joined and come out as
    // "xy". Getting it back unchanged shows that it was handled as data.
    ASSERT_TRUE(base_.Add(tricky, {"userLocation=x' || 'y"}, error)) << error;
    User bob = LogIn(tricky);
    EXPECT_EQ(Get(bob, "userName"), tricky);
    EXPECT_EQ(Get(bob, "userLocation"), "x' || 'y");
    // The guest is listed although the test never added it: a new user base brings its own.
    EXPECT_EQ(base_.Names(error), (std::vector<std::string>{kGuestName, tricky}));
}

TEST_F(UserBaseTest, AddRefuses) {
    std::string error;
    ASSERT_TRUE(base_.Add("Ada", {}, error)) << error;
    ASSERT_TRUE(base_.Add("åsa", {}, error)) << error;
    struct Case {
        const char* name;
        std::vector<std::string> assignments;
        const char* mentioned;
    };
    const Case cases[] = {
        {"ADA", {}, "exists"},
        {"guest", {}, "exists"},
        {"ÅSA", {}, "exists"},  // "åsa" below
        {"Łukasz", {}, "code page 437"},
        {"", {}, "1 to 30"},
        {"abcdefghijklmnopqrstuvwxyz12345", {}, "1 to 30"},
        {"Tab\tName", {}, "control"},
        {"Eve", {"securityLevel=300"}, "securityLevel"},
        {"Eve", {"graphics=ANSI"}, "graphics"},
        {"Eve", {"carrierLost=1"}, "carrierLost"},  // a session flag, not the user's
        {"Eve", {"dailySecs=-1"}, "dailySecs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for every case, or a message left from the one before could satisfy the search
        // below.
        error.clear();
        EXPECT_FALSE(base_.Add(c.name, c.assignments, error));
        EXPECT_NE(error.find(c.mentioned), std::string::npos) << error;
    }
    // The guest, Ada and åsa: no refused add left a row behind.
    EXPECT_EQ(base_.Names(error).size(), 3u);
    // A rename may not take another user's name either.
    error.clear();
    EXPECT_FALSE(base_.Set("Ada", {"userName=ÅSA"}, error));
    EXPECT_NE(error.find("exists"), std::string::npos) << error;
    EXPECT_TRUE(base_.Set("Ada", {"userName=ADA"}, error)) << error;  // its own name in other letters
}

TEST_F(UserBaseTest, CallsCountAndTheDayStartsWithItsTime) {
    std::string error;
    ASSERT_TRUE(base_.Add("Ada", {"dailySecs=1200", "timeLeftSecs=50"}, error)) << error;
    User first = LogIn("Ada", "2024-05-01");
    EXPECT_EQ(Get(first, "timesOn"), "1");
    EXPECT_EQ(Get(first, "timeLeftSecs"), "1200");  // a new day
    EXPECT_EQ(Get(first, "lastDateOn"), "");         // no call before this one

    DoorInfo back;
    back.setTimeLeftSecs(700);
    back.flagS() = 1;
    back.captureOn() = 2;
    ASSERT_EQ(base_.StoreSessionEnd(first.id, "Ada", back, error), UserBase::Outcome::Done) << error;

    User second = LogIn("Ada", "2024-05-01");
    EXPECT_EQ(Get(second, "timesOn"), "2");
    EXPECT_EQ(Get(second, "timeLeftSecs"), "700");  // the same day goes on
    EXPECT_EQ(Get(second, "flagS"), "1");
    EXPECT_EQ(Get(second, "captureOn"), "2");
    EXPECT_EQ(Get(second, "lastDateOn"), "05-01-24");
    EXPECT_EQ(Get(second, "lastTimeOn"), "10:00");

    EXPECT_EQ(Get(LogIn("Ada", "2024-05-02"), "timeLeftSecs"), "1200");
}

TEST_F(UserBaseTest, DropFileFromTheUser) {
    std::string error;
    ASSERT_TRUE(base_.Add("Ada", {"securityLevel=80", "uploadBytes=1234567.5", "graphics=ASC", "userLocation=\u2554"},
                          error))
        << error;
    User ada = LogIn("Ada");
    DoorInfo record;
    std::string problems;
    FillDropFile(ada, record, problems);
    EXPECT_EQ(problems, "");
    EXPECT_TRUE(record.userName().Equals("Ada"));
    EXPECT_TRUE(record.userLocation().Equals("\xC9"));
    EXPECT_EQ(record.securityLevel(), 80);
    EXPECT_TRUE(record.graphics().Equals("ASC"));
    double amount;
    uint64_t bits = record.uploadBytesBits();
    // The record holds the amount as the raw 64 bits of a double, so the bits are copied, not
    // converted. 1234567.5 has an exact binary form, which allows comparing for equality.
    std::memcpy(&amount, &bits, sizeof amount);
    EXPECT_EQ(amount, 1234567.5);
    EXPECT_EQ(record.timesOn(), 1);
    // No dailySecs was given for Ada, so this is the default allowance.
    EXPECT_EQ(record.timeLeftSecs(), 3600);
}

TEST_F(UserBaseTest, ManyNodesAtOnceLoseNoCall) {
    constexpr int kNodes = 8, kCallsEach = 40;
    std::vector<std::thread> nodes;
    std::vector<std::string> errors(kNodes);
    for (int n = 0; n < kNodes; ++n) {
        nodes.emplace_back([&, n] {
            UserBase own;  // each node has its own connection
            if (!own.Open(path_, errors[n])) return;
            for (int i = 0; i < kCallsEach; ++i) {
                auto user = own.LogIn("", "2024-05-01", "05-01-24", "10:00", errors[n]);
                if (!user || own.StoreSessionEnd(user->id, kGuestName, DoorInfo{}, errors[n]) != UserBase::Outcome::Done)
                    return;
            }
        });
    }
    for (auto& t : nodes) t.join();
    for (const std::string& e : errors) EXPECT_EQ(e, "");
    EXPECT_EQ(Get(LogIn(""), "timesOn"), std::to_string(kNodes * kCallsEach + 1));
}

TEST_F(UserBaseTest, TimesOnStaysAtItsFieldsLimit) {
    std::string error;
    ASSERT_TRUE(base_.Add("Ada", {"timesOn=2147483646"}, error)) << error;
    // One below the largest 32-bit signed value: the first login reaches it, and the second must
    // stay there instead of wrapping to a negative count.
    EXPECT_EQ(Get(LogIn("Ada"), "timesOn"), "2147483647");
    User ada = LogIn("Ada");
    EXPECT_EQ(Get(ada, "timesOn"), "2147483647");
    DoorInfo record;
    std::string problems;
    FillDropFile(ada, record, problems);
    EXPECT_EQ(problems, "");
    EXPECT_EQ(record.timesOn(), 2147483647);
}

TEST_F(UserBaseTest, TakesEveryAmountTheDropFileTakes) {
    std::string error;
    // Subnormal amounts: the drop file holds them, so the user base does too.
    for (const char* amount : {"5e-324", "2.2250738585072e-310", "1.7976931348623157e308", "0"}) {
        SCOPED_TRACE(amount);
        // The user is named after the length of the amount's text: U6, U20, U22 and U1. A further
        // amount needs a new length, or its Add is refused because the name exists.
        std::string name = std::string("U") + std::to_string(std::strlen(amount));
        ASSERT_TRUE(base_.Add(name, {std::string("uploadBytes=") + amount}, error)) << error;
        ASSERT_TRUE(base_.Set(name, {std::string("downloadBytes=") + amount}, error)) << error;
        User u = LogIn(name);
        // Compared as numbers, so the text may be written differently, but the double must come
        // back exactly.
        EXPECT_EQ(std::strtod(Get(u, "uploadBytes").c_str(), nullptr), std::strtod(amount, nullptr));
        EXPECT_EQ(std::strtod(Get(u, "downloadBytes").c_str(), nullptr), std::strtod(amount, nullptr));
    }
}

TEST_F(UserBaseTest, PasswordsLiveApartFromTheUsersValues) {
    std::string error;
    ASSERT_TRUE(base_.Add("Ada", {"securityLevel=80"}, "$argon2id$ada", error)) << error;
    ASSERT_TRUE(base_.Add("Bob", {}, error)) << error;  // from before passwords

    auto ada = base_.FindAccount("ADA", error);
    ASSERT_TRUE(ada) << error;
    EXPECT_EQ(ada->name, "Ada");
    EXPECT_EQ(ada->passwordHash, std::string("$argon2id$ada"));
    EXPECT_FALSE(ada->guest);
    // Without a password the hash is absent, which differs from an empty text.
    EXPECT_FALSE(base_.FindAccount("Bob", error)->passwordHash);
    EXPECT_TRUE(base_.FindAccount("guest", error)->guest);
    EXPECT_FALSE(base_.FindAccount("Nobody", error));
    // An unknown name is an ordinary answer: no account, and no error text either.
    EXPECT_EQ(error, "");
    // The login's values are what a drop file is filled from, so the hash must not turn up among
    // them.
    for (const UserValue& v : LogIn("Ada").values) EXPECT_EQ(v.value.find("argon2"), std::string::npos) << v.name;

    EXPECT_FALSE(base_.SetPasswordHash("Guest", "$argon2id$guest", error));
    EXPECT_NE(error.find("guest"), std::string::npos) << error;
    EXPECT_FALSE(base_.Add("Ada", {}, "$argon2id$again", error)) << "one step: a refused add sets no password";
    EXPECT_EQ(base_.FindAccount("Ada", error)->passwordHash, std::string("$argon2id$ada"));
    EXPECT_TRUE(base_.CanAdd("Cleo", {}, error)) << error;
    EXPECT_FALSE(base_.FindAccount("Cleo", error)) << "CanAdd writes nothing";
    EXPECT_FALSE(base_.CanAdd("Cleo", {"securityLevel=999"}, error));
}

// Wrong passwords: counted until the next good login, and kept in a row
// (with the time of the last) that a quiet quarter of an hour forgets, a
// good login ends and a new password leaves as it is.
TEST_F(UserBaseTest, WrongPasswordsAreCountedAndKeptInARow) {
    std::string error;
    ASSERT_TRUE(base_.Add("Ada", {}, "$argon2id$ada", error)) << error;
    Account ada = *base_.FindAccount("Ada", error);
    const int64_t t0 = 1'700'000'000'000;
    AccountRow row;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(base_.CountFailedLogin(ada, t0 + i * 1000, row, error), UserBase::Outcome::Done) << error;
    EXPECT_EQ(row.failedInRow, 3);
    EXPECT_EQ(row.lastFailedAtMs, t0 + 2000);
    auto state = base_.PasswordStateOf(ada.id, error);
    EXPECT_EQ(state->failedLogins, 3);
    EXPECT_EQ(state->row.failedInRow, 3);
    // A quiet quarter of an hour: the row starts again; the count goes on.
    ASSERT_EQ(base_.CountFailedLogin(ada, t0 + 2000 + 15 * 60 * 1000, row, error), UserBase::Outcome::Done);
    EXPECT_EQ(row.failedInRow, 1);
    EXPECT_EQ(base_.PasswordStateOf(ada.id, error)->failedLogins, 4);

    ASSERT_TRUE(base_.SetPasswordHash("Ada", "$argon2id$new", error)) << error;
    state = base_.PasswordStateOf(ada.id, error);
    EXPECT_EQ(state->failedLogins, 0);
    EXPECT_EQ(state->row.failedInRow, 1) << "a new password leaves guessers no fresh start";

    for (int i = 0; i < 2; ++i) base_.CountFailedLogin(ada, WallClockMs(), row, error);
    std::optional<User> user;
    UserBase::LoginNotes notes;
    ASSERT_EQ(base_.LogInAccount(ada, std::string("$argon2id$new"), "2024-05-01", "05-01-24", "10:00", user, notes, error),
              UserBase::Outcome::Done)
        << error;
    EXPECT_EQ(notes.failedBefore, 2);
    EXPECT_EQ(notes.rowBefore.failedInRow, 2);
    EXPECT_EQ(Get(*user, "timesOn"), "1");
    state = base_.PasswordStateOf(ada.id, error);
    EXPECT_EQ(state->failedLogins, 0);
    EXPECT_EQ(state->row.failedInRow, 0);
}

TEST_F(UserBaseTest, OnlyItsOwnerCanReadANewUserBase) {
    const std::string path = dir_ + "/new.db";
    // With this mask a file created with mode 0666 would end up as 0644, readable by others, so
    // 0600 has to come from Open itself. The mask belongs to the whole process and is put back
    // below.
    mode_t before = umask(022);  // what most sysops' shells have
    {
        UserBase base;
        std::string error;
        ASSERT_TRUE(base.Open(path, error)) << error;
        // The base stays open while the modes are read, since SQLite normally deletes its side
        // files when the last connection closes.
        ASSERT_TRUE(base.Add("Ada", {}, "$argon2id$ada", error)) << error;
        for (const char* suffix : {"", "-wal", "-shm"}) {
            struct stat st {};
            ASSERT_EQ(stat((path + suffix).c_str(), &st), 0) << suffix;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
        }
    }
    umask(before);
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
}

// Every pair of letters code page 437 has in both cases, written by hand
// from the code page's table: a name with one can never be added beside the
// same name with the other, and either finds it. Letters with no partner
// in the code page (accented small letters, Greek small letters without
// their capitals) are letters of their own.
TEST_F(UserBaseTest, TheUniqueRuleIsTheLookupsRuleForEveryCaseOfTheCodePage) {
    struct Pair {
        const char* small;
        const char* capital;
    };
    std::vector<Pair> pairs = {
        {"\u00e7", "\u00c7"}, {"\u00fc", "\u00dc"}, {"\u00e9", "\u00c9"}, {"\u00e4", "\u00c4"},
        {"\u00e5", "\u00c5"}, {"\u00e6", "\u00c6"}, {"\u00f6", "\u00d6"}, {"\u00f1", "\u00d1"},
        {"\u03c3", "\u03a3"}, {"\u03c6", "\u03a6"},
    };
    static const char* const kAscii[26][2] = {
        {"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}, {"e", "E"}, {"f", "F"}, {"g", "G"}, {"h", "H"}, {"i", "I"},
        {"j", "J"}, {"k", "K"}, {"l", "L"}, {"m", "M"}, {"n", "N"}, {"o", "O"}, {"p", "P"}, {"q", "Q"}, {"r", "R"},
        {"s", "S"}, {"t", "T"}, {"u", "U"}, {"v", "V"}, {"w", "W"}, {"x", "X"}, {"y", "Y"}, {"z", "Z"}};
    for (const auto& letter : kAscii) pairs.push_back({letter[0], letter[1]});
    std::string error;
    for (const Pair& p : pairs) {
        std::string small = std::string("Name ") + p.small, capital = std::string("Name ") + p.capital;
        SCOPED_TRACE(small + " / " + capital);
        ASSERT_TRUE(base_.Add(small, {}, error)) << error;
        EXPECT_FALSE(base_.Add(capital, {}, error));
        EXPECT_NE(error.find("exists"), std::string::npos) << error;
        ASSERT_TRUE(base_.FindAccount(capital, error));
        EXPECT_EQ(base_.FindAccount(capital, error)->name, small);
        EXPECT_TRUE(base_.Set(small, {"userName=" + capital}, error)) << error;  // its own name, in the other case
        EXPECT_EQ(base_.FindAccount(small, error)->name, capital);
        ASSERT_TRUE(base_.Remove(small, error)) << error;
    }
    // Not case pairs: each of these is a name of its own beside "Name e",
    // "Name y", "Name a" and "Name \u03c0".
    for (const char* plain : {"Name e", "Name y", "Name a", "Name \u03c0"}) ASSERT_TRUE(base_.Add(plain, {}, error)) << error;
    for (const char* other : {"Name \u00e8", "Name \u00ff", "Name \u00e0", "Name \u00e1", "Name \u03b1", "Name \u00df"})
        EXPECT_TRUE(base_.Add(other, {}, error)) << other << ": " << error;
}

// An account is named by its id and its name together: one deleted (its
// id never given out again) or renamed is gone for everything a caller had
// started with it, and nothing reaches the user added after it.
TEST_F(UserBaseTest, AnAccountGoneIsGoneForEverythingStartedWithIt) {
    std::string error;
    ASSERT_TRUE(base_.Add("Bob", {}, "$argon2id$bob", error)) << error;
    Account bob = *base_.FindAccount("Bob", error);
    ASSERT_TRUE(base_.Remove("Bob", error)) << error;
    ASSERT_TRUE(base_.Add("Carol", {"timeLeftSecs=600"}, "$argon2id$carol", error)) << error;
    Account carol = *base_.FindAccount("Carol", error);
    EXPECT_GT(carol.id, bob.id) << "the highest id, deleted, is not given out again";

    UserBase::CheckFacts facts;
    EXPECT_EQ(base_.ReadForCheck(bob, facts, error), UserBase::Outcome::Gone);
    AccountRow row;
    EXPECT_EQ(base_.CountFailedLogin(bob, WallClockMs(), row, error), UserBase::Outcome::Gone);
    std::optional<User> user;
    UserBase::LoginNotes notes;
    EXPECT_EQ(base_.LogInAccount(bob, bob.passwordHash, "2024-05-01", "05-01-24", "10:00", user, notes, error),
              UserBase::Outcome::Gone);
    DoorInfo back;
    back.setTimeLeftSecs(7);
    EXPECT_EQ(base_.StoreSessionEnd(bob.id, "Bob", back, error), UserBase::Outcome::Gone);
    // The same id under another name is another account too.
    EXPECT_EQ(base_.StoreSessionEnd(carol.id, "Bob", back, error), UserBase::Outcome::Gone);
    EXPECT_EQ(Get(*base_.Find("Carol", error), "timeLeftSecs"), "600");
    EXPECT_EQ(base_.PasswordStateOf(carol.id, error)->failedLogins, 0);

    // Renamed: the old name names nothing; the new one does.
    ASSERT_TRUE(base_.Set("Carol", {"userName=Caro"}, error)) << error;
    EXPECT_EQ(base_.StoreSessionEnd(carol.id, "Carol", back, error), UserBase::Outcome::Gone);
    EXPECT_EQ(base_.StoreSessionEnd(carol.id, "CARO", back, error), UserBase::Outcome::Done);
    EXPECT_EQ(Get(*base_.Find("caro", error), "timeLeftSecs"), "7");
}

TEST_F(UserBaseTest, ALoginChecksTheHashItWasCheckedAgainstIsStillTheAccounts) {
    std::string error;
    ASSERT_TRUE(base_.Add("Ada", {}, "$argon2id$old", error)) << error;
    Account ada = *base_.FindAccount("Ada", error);
    UserBase::CheckFacts facts;
    ASSERT_EQ(base_.ReadForCheck(ada, facts, error), UserBase::Outcome::Done);
    EXPECT_EQ(facts.passwordHash, std::string("$argon2id$old"));
    ASSERT_TRUE(base_.SetPasswordHash("Ada", "$argon2id$new", error)) << error;
    std::optional<User> user;
    UserBase::LoginNotes notes;
    EXPECT_EQ(base_.LogInAccount(ada, facts.passwordHash, "2024-05-01", "05-01-24", "10:00", user, notes, error),
              UserBase::Outcome::Gone);
    EXPECT_EQ(Get(*base_.Find("Ada", error), "timesOn"), "0") << "a refused login counts no call";
    ASSERT_EQ(base_.ReadForCheck(ada, facts, error), UserBase::Outcome::Done);
    EXPECT_EQ(base_.LogInAccount(ada, facts.passwordHash, "2024-05-01", "05-01-24", "10:00", user, notes, error),
              UserBase::Outcome::Done);
}

// users.db as tqnode wrote it before its layout had a version (sqlite3's
// .dump of one made with that tqnode: `init`, `user add` of four users with
// passwords, `user delete` of the third and the last, `user rename` of
// the fourth, `user set` on the guest, and two wrong passwords for Ada
// typed at its `serve`).
constexpr const char* kUsersDbBeforeVersions = R"sql(
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE users (id INTEGER PRIMARY KEY, userName TEXT NOT NULL UNIQUE COLLATE NOCASE, userLocation TEXT NOT NULL, confAccess TEXT NOT NULL, ratio INTEGER NOT NULL, ratioType INTEGER NOT NULL, securityLevel INTEGER NOT NULL, timesOn INTEGER NOT NULL, uploadCount INTEGER NOT NULL, downloadCount INTEGER NOT NULL, uploadBytes REAL NOT NULL, downloadBytes REAL NOT NULL, byteLimit INTEGER NOT NULL, messagesPosted INTEGER NOT NULL, messagesRead INTEGER NOT NULL, topCpsUpload INTEGER NOT NULL, topCpsDownload INTEGER NOT NULL, lastDateOn TEXT NOT NULL, lastTimeOn TEXT NOT NULL, timeLeftSecs INTEGER NOT NULL, sentBy TEXT NOT NULL, graphics TEXT NOT NULL, flagS INTEGER NOT NULL, sysopAvailable INTEGER NOT NULL, statusBarOn INTEGER NOT NULL, captureOn INTEGER NOT NULL, flagF INTEGER NOT NULL, dailySecs INTEGER NOT NULL, lastCallDay TEXT NOT NULL);
INSERT INTO users VALUES(1,'Guest','Oslo','A',0,4,10,0,0,0,0.0,0.0,0,0,0,0,0,'','',1800,'','ANS',0,1,1,0,0,1800,'');
INSERT INTO users VALUES(2,'Ada Lindqvist','Bergen','A',0,4,80,0,0,0,0.0,0.0,0,0,0,0,0,'','',3600,'','ANS',0,1,1,0,0,2400,'');
INSERT INTO users VALUES(3,'Björn Ågren','','A',0,4,20,0,0,0,0.0,0.0,0,0,0,0,0,'','',1234,'','ANS',1,1,1,0,0,3600,'');
INSERT INTO users VALUES(5,'Dora Kask-Berg','','A',0,4,20,0,0,0,1234567.4999999999999,0.0,0,0,0,0,0,'','',3600,'','ANS',0,1,1,0,0,3600,'');
CREATE TABLE passwords (userId INTEGER PRIMARY KEY, hash TEXT NOT NULL, failedLogins INTEGER NOT NULL DEFAULT 0);
INSERT INTO passwords VALUES(2,'$argon2id$v=19$m=65536,t=2,p=1$/sGGTipPqFrNVwuZLZJ+Dw$brl+bLyk89Qo5rsvZ9SxH5GVDMlAjHo3dACqOewZGrk',2);
INSERT INTO passwords VALUES(3,'$argon2id$v=19$m=65536,t=2,p=1$gvVnHGHZvlsi8M/sHFYNlw$dFVbaAWqavjTV6SBt6jIre+un1Kot/uXXKAeOim6dy4',0);
INSERT INTO passwords VALUES(5,'$argon2id$v=19$m=65536,t=2,p=1$cW6MpVN34IBqFTx52EG9dQ$l7gRtMhGNBGip99+sIDEWaGGYK5NkL9YOhQBVqzn1sY',0);
CREATE TRIGGER passwordGoesWithUser AFTER DELETE ON users BEGIN DELETE FROM passwords WHERE userId = old.id; END;
COMMIT;
)sql";

std::string MakeDatabase(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string error;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) error = "cannot open";
    char* message = nullptr;
    if (error.empty() && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) error = message;
    sqlite3_free(message);
    sqlite3_close(db);
    return error;
}

std::string Scalar(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    std::string value = "<none>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_text(stmt, 0))
        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
}

TEST_F(UserBaseTest, AUserBaseFromBeforeVersionsIsBroughtUpToDateWithEveryRowAndPassword) {
    const std::string path = dir_ + "/old.db";
    ASSERT_EQ(MakeDatabase(path, kUsersDbBeforeVersions), "");
    const std::string rowsBefore = Scalar(path, "SELECT group_concat(quote(id) || quote(userName) || quote(userLocation) || "
                                                "quote(securityLevel) || quote(timeLeftSecs) || quote(flagS) || "
                                                "quote(uploadBytes) || quote(dailySecs), ';') FROM users");
    const std::string passwordsBefore =
        Scalar(path, "SELECT group_concat(userId || hash || failedLogins, ';') FROM passwords");
    {
        UserBase base;
        std::string error;
        ASSERT_TRUE(base.Open(path, error)) << error;
        EXPECT_EQ(base.Names(error), (std::vector<std::string>{kGuestName, "Ada Lindqvist", "Bj\u00f6rn \u00c5gren",
                                                              "Dora Kask-Berg"}));
        auto bjorn = base.FindAccount("BJ\u00d6RN \u00c5GREN", error);  // the capitals of code page 437 fold too
        ASSERT_TRUE(bjorn) << error;
        EXPECT_EQ(bjorn->id, 3);
        auto ada = base.FindAccount("ada lindqvist", error);
        ASSERT_TRUE(ada && ada->passwordHash) << error;
        EXPECT_TRUE(VerifyPassword(*ada->passwordHash, Secret("Fjord-4-lyfe")));
        EXPECT_EQ(base.PasswordStateOf(ada->id, error)->failedLogins, 2);
        EXPECT_EQ(base.PasswordStateOf(ada->id, error)->row.failedInRow, 0);
        ASSERT_TRUE(base.Add("Eve Again", {}, error)) << error;
        EXPECT_EQ(base.FindAccount("Eve Again", error)->id, 6) << "after the highest id the file has";
    }
    EXPECT_EQ(Scalar(path, "PRAGMA user_version"), "3");
    EXPECT_EQ(Scalar(path, "SELECT group_concat(quote(id) || quote(userName) || quote(userLocation) || "
                           "quote(securityLevel) || quote(timeLeftSecs) || quote(flagS) || quote(uploadBytes) || "
                           "quote(dailySecs), ';') FROM users WHERE id < 6"),
              rowsBefore);
    EXPECT_EQ(Scalar(path, "SELECT group_concat(userId || hash || failedLogins, ';') FROM passwords"), passwordsBefore);
    // Opened again: nothing more to do, the same layout.
    UserBase again;
    std::string error;
    ASSERT_TRUE(again.Open(path, error)) << error;
    EXPECT_EQ(again.Names(error).size(), 5u);
}

// A file of before versions to which a tqnode of that time added the SSH
// keys' table: the keys stay with their users through the new users table,
// and go with them again.
TEST_F(UserBaseTest, SshKeysOfAFileFromBeforeVersionsStayWithTheirUsers) {
    const std::string path = dir_ + "/keys.db";
    std::string sql = std::string(kUsersDbBeforeVersions) +
                      "CREATE TABLE sshKeys (id INTEGER PRIMARY KEY, userId INTEGER NOT NULL, type TEXT NOT NULL, "
                      "key TEXT NOT NULL, comment TEXT NOT NULL DEFAULT '', added TEXT NOT NULL DEFAULT '', "
                      "UNIQUE (userId, type, key));"
                      "CREATE TRIGGER sshKeysGoWithUser AFTER DELETE ON users "
                      "BEGIN DELETE FROM sshKeys WHERE userId = old.id; END;"
                      "INSERT INTO sshKeys (userId, type, key) VALUES (2, 'ssh-ed25519', 'AAAAada'), "
                      "(4, 'ssh-ed25519', 'AAAAcarl');";  // Carl, deleted: a row left behind
    ASSERT_EQ(MakeDatabase(path, sql), "");
    {
        UserBase base;
        std::string error;
        ASSERT_TRUE(base.Open(path, error)) << error;
    }
    EXPECT_EQ(Scalar(path, "SELECT group_concat(userId || key) FROM sshKeys"), "2AAAAada");
    {
        UserBase base;
        std::string error;
        ASSERT_TRUE(base.Open(path, error)) << error;
        ASSERT_TRUE(base.Remove("Ada Lindqvist", error)) << error;
    }
    EXPECT_EQ(Scalar(path, "SELECT count(*) FROM sshKeys"), "0");
}

TEST_F(UserBaseTest, NamesThatAreOneUnderTheFoldingAreNamedAndNothingIsChanged) {
    const std::string path = dir_ + "/collide.db";
    // The old layout's unique rule folded A-Z alone: it took this row.
    std::string sql = std::string(kUsersDbBeforeVersions) +
                      "INSERT INTO users VALUES(6,'BJ\u00d6RN \u00c5GREN','','A',0,4,20,0,0,0,0.0,0.0,0,0,0,0,0,'','',"
                      "3600,'','ANS',0,1,1,0,0,3600,'');";
    ASSERT_EQ(MakeDatabase(path, sql), "");
    UserBase base;
    std::string error;
    EXPECT_FALSE(base.Open(path, error));
    EXPECT_NE(error.find("\"Bj\u00f6rn \u00c5gren\" (id 3)"), std::string::npos) << error;
    EXPECT_NE(error.find("\"BJ\u00d6RN \u00c5GREN\" (id 6)"), std::string::npos) << error;
    EXPECT_NE(error.find("Nothing was changed"), std::string::npos) << error;
    EXPECT_EQ(Scalar(path, "PRAGMA user_version"), "0");
    EXPECT_EQ(Scalar(path, "SELECT count(*) FROM users"), "5");
    EXPECT_EQ(Scalar(path, "SELECT count(*) FROM sqlite_master WHERE name = 'usersNext'"), "0");
}

TEST_F(UserBaseTest, ALayoutOfALaterVersionIsRefused) {
    const std::string path = dir_ + "/later.db";
    ASSERT_EQ(MakeDatabase(path, "PRAGMA user_version = 99"), "");
    UserBase base;
    std::string error;
    EXPECT_FALSE(base.Open(path, error));
    EXPECT_NE(error.find("version 99"), std::string::npos) << error;
}

// Records of calls the base did not take: kept as files, taken up again by
// the next server, stored in the order the calls ended into the user they
// were made for alone, and dropped when stored, when their user has gone, or
// when a later call of the user is stored.
TEST_F(UserBaseTest, RecordsKeptForLaterGoWhereTheyBelongInOrder) {
    std::string error;
    ASSERT_TRUE(base_.Add("Ada", {}, error)) << error;
    ASSERT_TRUE(base_.Add("Bob", {}, error)) << error;
    int64_t ada = base_.FindAccount("Ada", error)->id, bob = base_.FindAccount("Bob", error)->id;
    const std::string dir = dir_ + "/unsaved";
    auto call = [](int64_t id, const char* name, time_t ended, int32_t left) {
        UnsavedRecords::Call c;
        c.userId = id;
        c.userName = name;
        c.node = 1;
        c.endedAt = ended;
        // The drop file names its user, as the door wrote it back.
        EXPECT_EQ(ApplyAssignment(RecordKind::DropFile, c.record.bytes, std::string("userName=") + name), "");
        c.record.setTimeLeftSecs(left);
        return c;
    };
    {
        UnsavedRecords kept;
        kept.SetDirectory(dir);
        EXPECT_NE(kept.Keep(call(ada, "Ada", 100, 900), ""), "");
        EXPECT_NE(kept.Keep(call(ada, "Ada", 200, 800), ""), "");
        EXPECT_NE(kept.Keep(call(bob, "Bob", 150, 700), ""), "");
    }  // the server ends
    ASSERT_TRUE(base_.Remove("Bob", error)) << error;
    ASSERT_TRUE(base_.Add("Bob", {"timeLeftSecs=55"}, error)) << error;  // another Bob, another id

    UnsavedRecords next;
    next.SetDirectory(dir);
    std::vector<std::string> problems;
    next.Load(problems);
    EXPECT_EQ(problems, std::vector<std::string>{});
    ASSERT_EQ(next.Size(), 3u);
    std::vector<UnsavedRecords::Dropped> dropped;
    ASSERT_TRUE(next.Store(base_, 0, dropped, error)) << error;
    using Why = UnsavedRecords::Dropped::Why;
    ASSERT_EQ(dropped.size(), 3u);
    EXPECT_EQ(dropped[0].call.endedAt, 100);
    EXPECT_EQ(dropped[1].call.endedAt, 150);
    EXPECT_EQ(dropped[1].why, Why::AccountGone);
    EXPECT_EQ(dropped[2].why, Why::Stored);
    EXPECT_EQ(Get(*base_.Find("Ada", error), "timeLeftSecs"), "800") << "the later call's, stored last";
    EXPECT_EQ(Get(*base_.Find("Bob", error), "timeLeftSecs"), "55");
    EXPECT_TRUE(next.Empty());

    next.Keep(call(ada, "Ada", 300, 600), "");
    dropped.clear();
    next.Supersede(ada, dropped);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].why, Why::OutOfDate);
    UnsavedRecords after;
    after.SetDirectory(dir);
    after.Load(problems);
    EXPECT_TRUE(after.Empty()) << "no file left behind";
    rmdir(dir.c_str());
}

TEST(AccountSlowDown, GrowsWithTheRowAndStaysBounded) {
    struct Case {
        int failedInRow;
        int64_t waitMs;
    };
    const Case cases[] = {{0, 0}, {2, 0}, {3, 1000}, {4, 2000}, {7, 16000}, {8, 30000}, {1000, 30000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failedInRow);
        EXPECT_EQ(AccountSlowDown(c.failedInRow).count(), c.waitMs);
        // Counted from the last wrong password, not from the check.
        const int64_t last = 5'000'000;
        EXPECT_EQ(AccountWait({c.failedInRow, last}, last + 500).count(), std::max<int64_t>(0, c.waitMs - 500));
        EXPECT_EQ(AccountWait({c.failedInRow, last}, last + 15 * 60 * 1000).count(), 0) << "forgotten";
    }
}

}  // namespace
}  // namespace tqnode
