// Node and server locks: one holder at a time, a holder's death frees the
// lock, a child started with the lock keeps it, and what a holder
// says about itself is read only while it holds the lock.
#include "tools/tqnode/nodes/node_lock.h"

#include "tools/tqnode/nodes/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tqnode {
namespace {

class NodeLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dirTemplate[] = "/tmp/tqnode-locks-XXXXXX";
        ASSERT_TRUE(mkdtemp(dirTemplate));
        dir_ = dirTemplate;
        path_ = NodeLockPath(dir_, 7);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    LockStatus Probe() {
        LockStatus status;
        std::string error;
        EXPECT_TRUE(ProbeLock(path_, status, error)) << error;
        return status;
    }

    // A child process that takes the lock and then waits to be killed.
    // Returns once the child holds it.
    pid_t HoldInChild() {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            LockFile lock;
            std::string error;
            if (lock.TryClaim(path_, error) != LockFile::Claim::Claimed) _exit(1);
            char byte = 'x';
            if (write(ready[1], &byte, 1) != 1) _exit(1);
            while (true) pause();
        }
        close(ready[1]);
        char byte = 0;
        EXPECT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        return pid;
    }

    static void KillAndReap(pid_t pid) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }

    std::string dir_, path_;
};

TEST_F(NodeLockTest, OneHolderAtATime) {
    std::string error;
    LockFile first, second;
    ASSERT_EQ(first.TryClaim(path_, error), LockFile::Claim::Claimed) << error;
    EXPECT_EQ(second.TryClaim(path_, error), LockFile::Claim::Held);  // another open file, same process
    EXPECT_FALSE(second.Held());
    EXPECT_EQ(LockFile().TryClaim(ServerLockPath(dir_), error), LockFile::Claim::Claimed) << "locks are per file";
    first.Release();
    EXPECT_EQ(second.TryClaim(path_, error), LockFile::Claim::Claimed) << error;
    LockFile moved = std::move(second);
    EXPECT_TRUE(moved.Held());
    EXPECT_EQ(first.TryClaim(path_, error), LockFile::Claim::Held) << "a moved lock is still held";
}

TEST_F(NodeLockTest, AMissingFileIsAFreeLock) {
    LockStatus status = Probe();
    EXPECT_FALSE(status.held);
    EXPECT_FALSE(std::filesystem::exists(path_)) << "probing creates nothing";
}

TEST_F(NodeLockTest, FactsAreReadOnlyWhileHeld) {
    std::string error;
    LockFile lock;
    ASSERT_EQ(lock.TryClaim(path_, error), LockFile::Claim::Claimed) << error;
    ASSERT_TRUE(lock.Describe({{"pid", "42"}, {"user", "Ada\nLindqvist"}, {"peer", "a=b"}}, error)) << error;
    LockStatus status = Probe();
    EXPECT_TRUE(status.held);
    ASSERT_EQ(status.facts.size(), 3u);
    ASSERT_NE(status.Find("user"), nullptr);
    EXPECT_EQ(*status.Find("user"), "Ada Lindqvist");
    EXPECT_EQ(*status.Find("peer"), "a=b");
    ASSERT_TRUE(lock.Describe({{"pid", "42"}}, error)) << error;  // shorter: no tail of the old facts
    EXPECT_EQ(Probe().facts.size(), 1u);

    lock.Release();
    status = Probe();
    EXPECT_FALSE(status.held);
    EXPECT_TRUE(status.facts.empty()) << "a free lock's old contents say nothing";
    ASSERT_EQ(lock.TryClaim(path_, error), LockFile::Claim::Claimed) << error;
    EXPECT_TRUE(Probe().facts.empty()) << "a new holder starts with no facts";
}

TEST_F(NodeLockTest, AKilledHolderFreesTheLock) {
    pid_t holder = HoldInChild();
    EXPECT_TRUE(Probe().held);
    std::string error;
    LockFile lock;
    EXPECT_EQ(lock.TryClaim(path_, error), LockFile::Claim::Held);
    KillAndReap(holder);
    EXPECT_FALSE(Probe().held);
    EXPECT_EQ(lock.TryClaim(path_, error), LockFile::Claim::Claimed) << error;
}

// A door started with the node's lock keeps the node after the server that
// started it has let go; one started without it does not.
TEST_F(NodeLockTest, AChildStartedWithTheLockKeepsIt) {
    for (bool handedOver : {true, false}) {
        SCOPED_TRACE(handedOver ? "lock handed over" : "lock not handed over");
        std::string error;
        LockFile lock;
        ASSERT_EQ(lock.TryClaim(path_, error), LockFile::Claim::Claimed) << error;
        ChildLaunch child;
        child.what = "sleep";
        child.argv = {"/bin/sleep", "60"};
        child.logPath = "/dev/null";
        if (handedOver) child.lockFd = lock.Fd();
        // The child closes what it does not keep before it runs the program:
        // the end of this pipe among them, so its EOF says the child is past that.
        int closed[2];
        ASSERT_EQ(pipe2(closed, O_CLOEXEC), 0);
        pid_t pid = StartChild(child, error);
        ASSERT_GT(pid, 0) << error;
        close(closed[1]);
        char byte;
        EXPECT_EQ(read(closed[0], &byte, 1), 0);
        close(closed[0]);
        lock.Release();
        LockFile other;
        EXPECT_EQ(other.TryClaim(path_, error), handedOver ? LockFile::Claim::Held : LockFile::Claim::Claimed);
        KillAndReap(pid);
        other.Release();
        EXPECT_EQ(other.TryClaim(path_, error), LockFile::Claim::Claimed) << error;
    }
}

TEST_F(NodeLockTest, ASymlinkInPlaceOfTheFileIsNotFollowed) {
    std::filesystem::create_directories(dir_ + "/locks");
    std::string target = dir_ + "/elsewhere";
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    std::string error;
    LockFile lock;
    EXPECT_EQ(lock.TryClaim(path_, error), LockFile::Claim::Failed);
    EXPECT_NE(error.find(path_), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(target));
    LockStatus status;
    EXPECT_FALSE(ProbeLock(path_, status, error));
}

}  // namespace
}  // namespace tqnode
