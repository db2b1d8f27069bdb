// The user base: logging in, the guest account, the day's time, what the
// door hands back, and many nodes at once.
#include "tools/tqnode/accounts/user_base.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tqnode {
namespace {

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
        for (const char* suffix : {"", "-wal", "-shm"}) unlink((path_ + suffix).c_str());
        rmdir(dir_.c_str());
    }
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
        EXPECT_EQ(Get(LogIn(c.typed), "userName"), c.user);
    }
}

TEST_F(UserBaseTest, NamesAreDataNeverSql) {
    std::string error;
    const std::string tricky = "Bob'); DROP TABLE users;--";
    ASSERT_TRUE(base_.Add(tricky, {"userLocation=x' || 'y"}, error)) << error;
    User bob = LogIn(tricky);
    EXPECT_EQ(Get(bob, "userName"), tricky);
    EXPECT_EQ(Get(bob, "userLocation"), "x' || 'y");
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
        error.clear();
        EXPECT_FALSE(base_.Add(c.name, c.assignments, error));
        EXPECT_NE(error.find(c.mentioned), std::string::npos) << error;
    }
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
    ASSERT_TRUE(base_.StoreSessionEnd(first.id, back, error)) << error;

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
    std::memcpy(&amount, &bits, sizeof amount);
    EXPECT_EQ(amount, 1234567.5);
    EXPECT_EQ(record.timesOn(), 1);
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
                if (!user || !own.StoreSessionEnd(user->id, DoorInfo{}, errors[n])) return;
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
        std::string name = std::string("U") + std::to_string(std::strlen(amount));
        ASSERT_TRUE(base_.Add(name, {std::string("uploadBytes=") + amount}, error)) << error;
        ASSERT_TRUE(base_.Set(name, {std::string("downloadBytes=") + amount}, error)) << error;
        User u = LogIn(name);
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
    EXPECT_FALSE(base_.FindAccount("Bob", error)->passwordHash);
    EXPECT_TRUE(base_.FindAccount("guest", error)->guest);
    EXPECT_FALSE(base_.FindAccount("Nobody", error));
    EXPECT_EQ(error, "");
    for (const UserValue& v : LogIn("Ada").values) EXPECT_EQ(v.value.find("argon2"), std::string::npos) << v.name;

    EXPECT_FALSE(base_.SetPasswordHash("Guest", "$argon2id$guest", error));
    EXPECT_NE(error.find("guest"), std::string::npos) << error;
    EXPECT_FALSE(base_.Add("Ada", {}, "$argon2id$again", error)) << "one step: a refused add sets no password";
    EXPECT_EQ(base_.FindAccount("Ada", error)->passwordHash, std::string("$argon2id$ada"));
    EXPECT_TRUE(base_.CanAdd("Cleo", {}, error)) << error;
    EXPECT_FALSE(base_.FindAccount("Cleo", error)) << "CanAdd writes nothing";
    EXPECT_FALSE(base_.CanAdd("Cleo", {"securityLevel=999"}, error));
}

TEST_F(UserBaseTest, WrongPasswordsAreCountedUntilTheNextGoodLogin) {
    std::string error;
    ASSERT_TRUE(base_.Add("Ada", {}, "$argon2id$ada", error)) << error;
    int64_t id = base_.FindAccount("Ada", error)->id;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(base_.CountFailedLogin(id, error)) << error;
    EXPECT_EQ(base_.PasswordStateOf(id, error)->failedLogins, 3);
    int failedBefore = -1;
    auto user = base_.LogInAccount(id, "2024-05-01", "05-01-24", "10:00", failedBefore, error);
    ASSERT_TRUE(user) << error;
    EXPECT_EQ(failedBefore, 3);
    EXPECT_EQ(Get(*user, "timesOn"), "1");
    EXPECT_EQ(base_.PasswordStateOf(id, error)->failedLogins, 0);
    ASSERT_TRUE(base_.SetPasswordHash("Ada", "$argon2id$new", error)) << error;
    EXPECT_EQ(base_.FindAccount("Ada", error)->passwordHash, std::string("$argon2id$new"));
    EXPECT_TRUE(base_.PasswordStateOf(id, error)->set);
}

TEST_F(UserBaseTest, OnlyItsOwnerCanReadANewUserBase) {
    const std::string path = dir_ + "/new.db";
    mode_t before = umask(022);  // what most sysops' shells have
    {
        UserBase base;
        std::string error;
        ASSERT_TRUE(base.Open(path, error)) << error;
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

}  // namespace
}  // namespace tqnode
