// A node's program runs at a lower scheduling priority than the server that
// started it: kChildNiceness above the server's own nice value, at most 19.
// /usr/bin/nice without arguments prints the nice value it runs at.
#include "tools/tqnode/child_process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tqnode {
namespace {

class ChildNicenessTest : public ::testing::TestWithParam<int> {};

// The niceness a child started from a process at `ownNiceness` prints.
int ChildNicenessFrom(int ownNiceness, const std::string& dir) {
    pid_t tester = fork();
    if (tester == 0) {
        // In a process of its own, so the test runner keeps its priority.
        if (setpriority(PRIO_PROCESS, 0, ownNiceness) != 0) _exit(2);
        ChildLaunch launch;
        launch.what = "nice";
        launch.argv = {"/usr/bin/nice"};
        launch.logPath = dir + "/nice.out";
        std::string error;
        pid_t child = StartChild(launch, error);
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            _exit(3);
        _exit(0);
    }
    int status = 0;
    if (waitpid(tester, &status, 0) != tester || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -100;
    std::ifstream out(dir + "/nice.out");
    int niceness = -100;
    out >> niceness;
    return niceness;
}

TEST_P(ChildNicenessTest, RunsNicerThanItsStarter) {
    char dirTemplate[] = "/tmp/tqnode-child-XXXXXX";
    ASSERT_TRUE(mkdtemp(dirTemplate));
    std::string dir = dirTemplate;
    int own = std::max(GetParam(), getpriority(PRIO_PROCESS, 0));  // a test runner may already be nicer
    EXPECT_EQ(ChildNicenessFrom(own, dir), std::min(own + kChildNiceness, 19)) << "started from nice " << own;
    std::filesystem::remove_all(dir);
}

// From the default priority, and from one so nice already that the child's
// value would pass the end of the range.
INSTANTIATE_TEST_SUITE_P(Starters, ChildNicenessTest, ::testing::Values(0, 15));

}  // namespace
}  // namespace tqnode
