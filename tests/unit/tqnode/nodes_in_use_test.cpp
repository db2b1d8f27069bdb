// The nodes in use as their locks tell them: who is on, since when, with how
// much time left, and which door.
#include "tools/tqnode/nodes/nodes_in_use.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace tqnode {
namespace {

// Checks the list of nodes in use, which is built from the lock files in a directory made afresh
// for each test and removed after it. Hold claims a node's lock and writes facts into it;
// NodesInUse then reads them back from the same directory, with the caller passing the current
// time. A second test covers the directory a node has for its console socket.
class NodesInUseTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/nodes-in-use-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // The lock belongs to the caller, so the node stays in use after this returns.
    void Hold(LockFile& lock, int node, const LockFacts& facts) {
        std::string error;
        ASSERT_EQ(lock.TryClaim(NodeLockPath(dir_, node), error), LockFile::Claim::Claimed) << error;
        ASSERT_TRUE(lock.Describe(facts, error)) << error;
    }

    std::string dir_;
};

TEST_F(NodesInUseTest, HeldLocksAreTheNodesInUse) {
    LockFile door, login, freed;
    LockFacts doorFacts = {{"user", "Åse Berg"}, {"since", "2024-05-01T10:00:00+0200"}, {"program", "tqnode serve"}};
    AddDoorFacts(doorFacts, NodeKind::Dos, 2400, 1000);
    Hold(door, 7, doorFacts);
    Hold(login, 2, {{"since", "2024-05-01T10:01:00+0200"}, {"program", "tqnode serve"}});
    Hold(freed, 3, {{"user", "Gone"}});
    freed.Release();  // its file stays, saying who held it: nobody now

    auto nodes = NodesInUse(dir_, 1000 + 600);
    ASSERT_EQ(nodes.size(), 2u);
    // Node 7 was claimed first, yet node 2 is expected first: the indexes here rely on order by
    // node number.
    EXPECT_EQ(nodes[0].node, 2);
    EXPECT_EQ(nodes[0].user, "");
    EXPECT_FALSE(nodes[0].door) << "logging in: no door yet";
    EXPECT_FALSE(nodes[0].timeLeftSecs);
    EXPECT_EQ(nodes[1].node, 7);
    EXPECT_EQ(nodes[1].user, "Åse Berg");
    EXPECT_EQ(nodes[1].since, "2024-05-01T10:00:00+0200");
    EXPECT_EQ(nodes[1].program, "tqnode serve");
    EXPECT_EQ(nodes[1].door, NodeKind::Dos);
    // 2400 seconds were left at time 1000 and 600 have passed by 1600, so 1800 remain; at 10999
    // the sum would be -7599.
    EXPECT_EQ(nodes[1].timeLeftSecs, 1800);
    EXPECT_EQ(NodesInUse(dir_, 1000 + 9999)[1].timeLeftSecs, 0) << "never below zero";
}

TEST_F(NodesInUseTest, TheConsolesDirectoryIsTheOwnersAlone) {
    std::string error;
    ASSERT_TRUE(MakeNodeDirectory(dir_, 9, error)) << error;
    ASSERT_TRUE(MakeNodeDirectory(dir_, 9, error)) << "again: it is there";
    struct stat st {};
    ASSERT_EQ(stat(NodeDirectory(dir_, 9).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(ConsoleSocketPath(dir_, 9), dir_ + "/node9/console");
}

}  // namespace
}  // namespace tqnode
