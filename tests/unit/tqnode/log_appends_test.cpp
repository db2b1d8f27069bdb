// The server's log lines, as the disk's thread appends them: a file made
// for the owner and its group only, never written through a symlink, a
// file that starts to lose lines said once, and the lines it lost told in
// the next line it takes (and in no other file, wherever the log moves).
#include "tools/tqnode/server/log_appends.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tools/tqnode/base/files.h"

namespace tqnode {
namespace {

class LogAppendsTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/log-appends-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf " + dir_;
        ASSERT_EQ(system(command.c_str()), 0);
    }
    std::string Read(const std::string& name) {
        std::string text;
        return ReadWholeFile(dir_ + "/" + name, text) ? text : "(none)";
    }
    std::string dir_;
};

TEST_F(LogAppendsTest, ANewFileIsTheOwnersAndItsGroupsAndLinesGoInOrder) {
    mode_t old = umask(0);
    LogAppends logs;
    EXPECT_TRUE(logs.Append(dir_ + "/sessions.log", "one\n"));
    EXPECT_TRUE(logs.Append(dir_ + "/node1.log", "door\n"));
    EXPECT_TRUE(logs.Append(dir_ + "/sessions.log", "two\n"));
    umask(old);
    EXPECT_FALSE(logs.Waiting());
    EXPECT_EQ(Read("sessions.log"), "one\ntwo\n");
    EXPECT_EQ(Read("node1.log"), "door\n");
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/sessions.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LogAppendsTest, ASymlinkIsNeverWrittenThroughAndWhatWasLostIsToldOnce) {
    const std::string path = dir_ + "/sessions.log", victim = dir_ + "/theirs";
    ASSERT_TRUE(WriteFileAtomically(victim, "theirs\n", 7));
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    LogAppends logs;
    testing::internal::CaptureStderr();
    // Lost, not waiting: no room on the disk would not help.
    EXPECT_TRUE(logs.Append(path, "one\n"));
    EXPECT_TRUE(logs.Append(path, "two\n"));
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(logs.Waiting());
    EXPECT_EQ(Read("theirs"), "theirs\n");
    EXPECT_EQ(told, "tqnode: " + path + " cannot be written (sessions.log: it is a symlink): its lines are lost "
                                        "until it can\n")
        << "once, however many lines";
    // The sysop takes the symlink away: the next line says what was lost.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_TRUE(logs.Append(path, "three\n"));
    EXPECT_TRUE(logs.Append(path, "four\n"));
    const std::string text = Read("sessions.log");
    EXPECT_EQ(text.rfind("# tqnode ", 0), 0u) << text;
    EXPECT_NE(text.find(": 2 lines could not be written here (it is a symlink)\nthree\nfour\n"), std::string::npos)
        << text;
}

TEST_F(LogAppendsTest, WhatALogLostGoesWithItWhenItMovesAside) {
    const std::string path = dir_ + "/node1.log";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // not a file: its lines are lost
    LogAppends logs;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(logs.Append(path, "last call's\n"));
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find(path + " cannot be written (node1.log: "), std::string::npos) << told;
    // The next call's log begins: the old one moves to node1.log.1.
    ASSERT_EQ(rmdir(path.c_str()), 0);
    RotateLog(path, 3);
    logs.Rotated(path, 3);
    EXPECT_TRUE(logs.Append(path, "this call's\n"));
    EXPECT_EQ(Read("node1.log"), "this call's\n") << "the new log lost nothing";
    EXPECT_TRUE(logs.Append(path + ".1", "late\n"));
    const std::string moved = Read("node1.log.1");
    EXPECT_NE(moved.find(": 1 line could not be written here ("), std::string::npos) << moved;
    EXPECT_EQ(moved.substr(moved.size() - 5), "late\n");
}

}  // namespace
}  // namespace tqnode
