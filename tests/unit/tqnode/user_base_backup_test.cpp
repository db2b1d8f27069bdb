// The user base copied while it is in use and put back: the copy is the
// base as of one moment (a write still open elsewhere is not in it, and is
// not held up by it), a file of its own that opens as a user base, and a
// restore brings back exactly what was copied.
#include "tools/tqnode/accounts/user_base_backup.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tools/tqnode/accounts/user_base.h"

namespace tqnode {
namespace {

class UserBaseBackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tqnode-backup-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        base_ = dir_ + "/users.db";
        std::string error;
        UserBase users;
        ASSERT_TRUE(users.Open(base_, error)) << error;
        ASSERT_TRUE(users.Add("Ada Lindqvist", {"securityLevel=80"}, "$argon2id$hash-of-ada", error)) << error;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::vector<std::string> Names(const std::string& path) {
        UserBase users;
        std::string error;
        EXPECT_TRUE(users.Open(path, error)) << error;
        return users.Names(error);
    }

    std::string dir_, base_;
};

TEST_F(UserBaseBackupTest, ACopyIsOneMomentOfTheBaseWhileAWriteIsUnderWay) {
    // Another user of the base is in the middle of a write: its user is not
    // in the copy, and its write goes on to its end after the copy.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(base_.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE; UPDATE users SET userLocation = 'Oslo'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::string copy = dir_ + "/copy.db";
    UserBaseFacts facts;
    std::string error;
    ASSERT_TRUE(BackUpUserBase(base_, copy, false, facts, error)) << error;
    EXPECT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
    EXPECT_EQ(facts.users, 2);  // the guest and Ada
    struct stat st {};
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds the password hashes";
    EXPECT_FALSE(std::filesystem::exists(copy + "-wal")) << "a file of its own";
    {
        UserBase copied;
        ASSERT_TRUE(copied.Open(copy, error)) << error;
        auto ada = copied.Find("ada lindqvist", error);
        ASSERT_TRUE(ada) << error;
        EXPECT_EQ(*ada->Find("userLocation"), "") << "the write still open was not copied";
        UserBase live;
        ASSERT_TRUE(live.Open(base_, error)) << error;
        EXPECT_EQ(*live.Find("ada lindqvist", error)->Find("userLocation"), "Oslo") << "the write went on to its end";
        EXPECT_EQ(copied.FindAccount("Ada Lindqvist", error)->passwordHash, std::optional<std::string>("$argon2id$hash-of-ada"));
    }
    // A copy is never written over unless asked.
    EXPECT_FALSE(BackUpUserBase(base_, copy, false, facts, error));
    EXPECT_NE(error.find("is there already"), std::string::npos) << error;
    EXPECT_TRUE(BackUpUserBase(base_, copy, true, facts, error)) << error;
}

TEST_F(UserBaseBackupTest, ARestoreBringsBackWhatWasCopied) {
    const std::string copy = dir_ + "/copy.db";
    UserBaseFacts facts;
    std::string error;
    ASSERT_TRUE(BackUpUserBase(base_, copy, false, facts, error)) << error;
    {
        UserBase users;
        ASSERT_TRUE(users.Open(base_, error)) << error;
        ASSERT_TRUE(users.Remove("Ada Lindqvist", error)) << error;
        ASSERT_TRUE(users.Add("Erik", {}, error)) << error;
    }
    ASSERT_TRUE(RestoreUserBase(copy, base_, facts, error)) << error;
    EXPECT_EQ(Names(base_), (std::vector<std::string>{"Guest", "Ada Lindqvist"}));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(base_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* mode = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, nullptr);
    ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "wal");
    sqlite3_finalize(mode);
    sqlite3_close(db);
}

TEST_F(UserBaseBackupTest, WhatIsNoCopyOfAUserBaseIsRefused) {
    const std::string other = dir_ + "/other.db", text = dir_ + "/notes.txt";
    std::ofstream(text) << "not a database\n";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE users (id INTEGER)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    const struct {
        std::string path;
        const char* said;
    } cases[] = {
        {text, "is not a sound SQLite database"},
        {other, "is an SQLite database but no user base"},
        {dir_ + "/missing.db", "does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        UserBaseFacts facts;
        std::string error;
        EXPECT_FALSE(RestoreUserBase(c.path, base_, facts, error));
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
    }
    EXPECT_EQ(Names(base_), (std::vector<std::string>{"Guest", "Ada Lindqvist"})) << "the base stays as it was";
}

}  // namespace
}  // namespace tqnode
