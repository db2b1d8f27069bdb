// A child started with a niceness runs that much nicer than its starter (19
// at most), and one started without runs as nice as its starter.
// /usr/bin/nice without arguments prints the nice value it runs at.
#include "tools/tqnode/nodes/child_process.h"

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

struct Case {
    const char* name;
    int starter;   // the starter's nice value (the test runner's, if that is nicer already)
    int niceness;  // ChildLaunch::niceness
};

class ChildNicenessTest : public ::testing::TestWithParam<Case> {};

// The nice value that /usr/bin/nice, started from a process at
// `starterNiceness`, prints; -100 when that did not work out.
int ChildNicenessFrom(int starterNiceness, int niceness, const std::string& dir) {
    pid_t tester = fork();
    if (tester == 0) {
        // In a process of its own, so that the test runner keeps its priority.
        if (setpriority(PRIO_PROCESS, 0, starterNiceness) != 0) _exit(2);
        ChildLaunch launch;
        launch.what = "nice";
        launch.argv = {"/usr/bin/nice"};
        launch.logPath = dir + "/nice.out";
        launch.niceness = niceness;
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
    int printed = -100;
    out >> printed;
    return printed;
}

TEST_P(ChildNicenessTest, RunsThatMuchNicer) {
    const Case& c = GetParam();
    char dirTemplate[] = "/tmp/tqnode-child-XXXXXX";
    ASSERT_TRUE(mkdtemp(dirTemplate));
    std::string dir = dirTemplate;
    int starter = std::max(c.starter, getpriority(PRIO_PROCESS, 0));
    EXPECT_EQ(ChildNicenessFrom(starter, c.niceness, dir), std::min(starter + c.niceness, 19))
        << "started from nice " << starter;
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Starters, ChildNicenessTest,
    ::testing::Values(Case{"as_nice_as_its_starter", 5, 0}, Case{"ten_nicer", 0, 10},
                      // The child's value would pass the end of the range.
                      Case{"nicest_at_19", 15, 10}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tqnode
