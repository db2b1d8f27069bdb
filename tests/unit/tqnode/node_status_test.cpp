// The nodes in use: the status file a node's door leaves while it runs, and
// which of them tqnode nodes counts.
#include "tools/tqnode/node_status.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tqnode {
namespace {

// Status files are written under a temporary directory that each test gets for itself, then read
// back through NodesInUse, which must list only nodes whose recorded process still runs. Files
// that WriteNodeStatus would not produce are written by hand from the text of FormatNodeStatus.
// The last test leaves the disk out and gives altered texts straight to ParseNodeStatus.
class NodeStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
        char pattern[] = "/tmp/node-status-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // The kind follows from the number: 7 is odd and gives Linux, 2 gives Dos. The process start
    // time is not set here, which is why the formatted text has "pidStart=0".
    NodeStatus Status(int node, pid_t pid) const {
        NodeStatus s;
        s.node = node;
        s.user = "Åse Berg";
        s.since = 1700000000;
        s.timeLeftSecs = 2400;
        s.kind = node % 2 ? NodeKind::Linux : NodeKind::Dos;
        s.pid = pid;
        return s;
    }

    std::string dir_;
};

TEST_F(NodeStatusTest, WrittenAndReadBack) {
    std::string error;
    // The node's directory doesn't exist yet; writing the status has to make it.
    ASSERT_TRUE(WriteNodeStatus(dir_, Status(7, getpid()), error)) << error;
    struct stat st {};
    ASSERT_EQ(stat(NodeDirectory(dir_, 7).c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the console socket's directory is the owner's alone";
    auto nodes = NodesInUse(dir_);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].node, 7);
    EXPECT_EQ(nodes[0].user, "Åse Berg");
    EXPECT_EQ(nodes[0].since, 1700000000);
    EXPECT_EQ(nodes[0].timeLeftSecs, 2400);
    EXPECT_EQ(nodes[0].kind, NodeKind::Linux);
    EXPECT_EQ(nodes[0].pid, getpid());
    EXPECT_EQ(ConsoleSocketPath(dir_, 7), dir_ + "/node7/console");
    RemoveNodeStatus(dir_, 7);
    EXPECT_TRUE(NodesInUse(dir_).empty());
}

TEST_F(NodeStatusTest, OnlyNodesWhoseDoorStillRunsAreInUse) {
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    // Until it is reaped, an ended child still occupies its pid; only after this is the pid free.
    waitpid(ended, nullptr, 0);
    std::string error;
    ASSERT_TRUE(WriteNodeStatus(dir_, Status(3, getpid()), error));
    // The parent serves as a second process that is surely running. Node 2 is written after node
    // 3, yet the list must come back in order of number.
    ASSERT_TRUE(WriteNodeStatus(dir_, Status(2, getppid()), error));
    ASSERT_TRUE(WriteNodeStatus(dir_, Status(1, ended), error));  // its door is gone
    // A pid in use again by another process: its start time tells them apart.
    NodeStatus reused = Status(4, getpid());
    std::string text = FormatNodeStatus(reused);
    // Both texts are ten characters long, and only the start time changes; the pid itself is that
    // of a running process.
    text.replace(text.find("pidStart=0"), 10, "pidStart=1");
    ASSERT_EQ(mkdir(NodeDirectory(dir_, 4).c_str(), 0700), 0);
    FILE* f = std::fopen((NodeDirectory(dir_, 4) + "/status").c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    // Something that is no status at all.
    ASSERT_EQ(mkdir(NodeDirectory(dir_, 5).c_str(), 0700), 0);
    f = std::fopen((NodeDirectory(dir_, 5) + "/status").c_str(), "w");
    std::fputs("node=5\n", f);
    std::fclose(f);
    auto nodes = NodesInUse(dir_);
    // Stops the test here on a wrong count, since the entries are indexed next.
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].node, 2);
    EXPECT_EQ(nodes[0].kind, NodeKind::Dos);
    EXPECT_EQ(nodes[1].node, 3);
}

TEST_F(NodeStatusTest, AStatusFileMustHoldEveryLine) {
    const std::string good = FormatNodeStatus(Status(9, 1234));
    // The unchanged text must parse, or the refusals below would prove nothing.
    ASSERT_TRUE(ParseNodeStatus(good));
    // Each `from` must occur in the text for node 9, or replace would throw; 9 is odd, hence
    // "kind=linux".
    const struct {
        const char* name;
        std::string from, to;
    } cases[] = {
        {"node out of range", "node=9", "node=256"},
        {"no user line", "user=", "name="},
        {"a kind of its own", "kind=linux", "kind=amiga"},
        {"no pid", "pid=1234", "pid=x"},
        {"time left not a number", "timeLeftSecs=2400", "timeLeftSecs=soon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = good;
        text.replace(text.find(c.from), c.from.size(), c.to);
        EXPECT_FALSE(ParseNodeStatus(text));
    }
}

}  // namespace
}  // namespace tqnode
