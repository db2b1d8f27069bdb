// sessions.log by size: a log that has reached its size moves aside before
// the next line, as the node logs do, and no line is ever split or lost on
// the way.
#include "tools/tqnode/server/session_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tools/tqnode/base/files.h"

namespace tqnode {
namespace {

TEST(SessionLog, ALogThatIsFullMovesAsideBeforeTheNextLine) {
    char pattern[] = "/tmp/session-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    auto read = [&dir](const std::string& name) {
        std::string text;
        return ReadWholeFile(dir + "/" + name, text) ? text : std::string("(none)");
    };
    // Lines of 10 bytes, a log of 25 bytes at most before it moves: three lines a log.
    for (int call = 0; call < 3 * kSessionLogsKept + 2; ++call) {
        char line[16];
        std::snprintf(line, sizeof line, "call %04d\n", call);
        AppendSessionLog(dir, line, 25);
    }
    // The newest calls in sessions.log, the ones before in .1, .2, ...; the
    // oldest logs are gone, never more than the logs kept.
    EXPECT_EQ(read("sessions.log"), "call 0030\ncall 0031\n");
    EXPECT_EQ(read("sessions.log.1"), "call 0027\ncall 0028\ncall 0029\n");
    EXPECT_EQ(read("sessions.log.9"), "call 0003\ncall 0004\ncall 0005\n");
    EXPECT_EQ(read("sessions.log.10"), "(none)");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tqnode
