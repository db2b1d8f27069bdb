// sessions.log by size: a log that has reached its size moves aside before
// the next line, as the node logs do, and no line is ever split or lost on
// the way. Which calls get a line of their own, and the summary of those
// that get none: when it is due, what it sums, and that it starts afresh.
#include "tools/tqnode/server/session_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tools/tqnode/base/files.h"
#include "tools/tqnode/base/log_text.h"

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

SessionLogEntry Call(int node, const std::string& login, const std::string& ended, time_t start) {
    SessionLogEntry e;
    e.node = node;
    e.login = login;
    e.ended = ended;
    e.start = start;
    e.end = start + 3;
    e.peer = "127.0.0.1:4000";
    return e;
}

TEST(SessionLog, OnlyCallsInWhichNoNameWasTriedAreLeftToTheSummary) {
    struct Case {
        const char* what;
        int node;
        const char* login;
        const char* ended;
        bool ownLine;
    };
    const Case cases[] = {
        {"logged in and ran the door", 1, "password", "normal", true},
        {"a wrong password", 0, "wrong-password", "login-failed", true},
        {"the guest with no node free", 0, "guest", "nodes-busy", true},
        {"a node held, no login kind", 2, "none", "node-error", true},
        {"at the prompt when the server stopped", 0, "none", "bbs-stopped", true},
        {"hung up at the prompt", 0, "none", "hung-up-at-login", false},
        {"typed nothing", 0, "none", "login-timeout", false},
        {"made room for another", 0, "none", "made-room", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionLog log;
        SessionLogEntry entry = Call(c.node, c.login, c.ended, 1000);
        std::optional<std::string> line = log.Record(entry, "127.0.0.1");
        EXPECT_EQ(line.has_value(), c.ownLine);
        if (line) {
            EXPECT_EQ(*line, SessionLogLine(entry));
        }
        // Only a call left to the summary makes one due.
        EXPECT_EQ(log.SummaryDue().has_value(), !c.ownLine);
        EXPECT_EQ(log.Summarise(2000, true).has_value(), !c.ownLine);
    }
}

TEST(SessionLog, TheSummaryIsDueAMinuteAfterTheFirstCallAndSumsThemAll) {
    SessionLog log;
    EXPECT_FALSE(log.SummaryDue());
    EXPECT_FALSE(log.Summarise(5000, true)) << "nothing counted, nothing to say, even when forced";
    const char* addresses[] = {"192.0.2.1", "192.0.2.2", "192.0.2.2", "192.0.2.3", "192.0.2.2"};
    time_t start = 1000;
    for (const char* address : addresses) {
        EXPECT_FALSE(log.Record(Call(0, "none", "hung-up-at-login", start), address));
        start += 10;
    }
    EXPECT_FALSE(log.Record(Call(0, "none", "login-timeout", 1045), "192.0.2.1"));
    ASSERT_EQ(log.SummaryDue(), std::optional<time_t>(1060)) << "a minute after the first of them";
    EXPECT_FALSE(log.Summarise(1059, false));
    std::optional<std::string> summary = log.Summarise(1060, false);
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, "calls=6 user=\"\" start=" + LocalTime(1000, kLogTimeFormat) + " end=" +
                            LocalTime(1048, kLogTimeFormat) +
                            " ended=hung-up-at-login:5,login-timeout:1 login=none addresses=3 busiest=192.0.2.2 "
                            "busiestCalls=3\n");
    // Begun afresh: nothing due until the next call, then a minute after it.
    EXPECT_FALSE(log.SummaryDue());
    EXPECT_FALSE(log.Summarise(9999, true));
    EXPECT_FALSE(log.Record(Call(0, "none", "made-room", 2000), "192.0.2.9"));
    EXPECT_EQ(log.SummaryDue(), std::optional<time_t>(2060));
    summary = log.Summarise(2001, true);  // a stop does not wait for the minute
    ASSERT_TRUE(summary);
    EXPECT_NE(summary->find("calls=1 "), std::string::npos) << *summary;
    EXPECT_NE(summary->find(" ended=made-room:1 login=none addresses=1 busiest=192.0.2.9 busiestCalls=1"),
              std::string::npos)
        << *summary;
}

TEST(SessionLog, AddressesPastTheBoundAreCountedButNotToldApart) {
    SessionLog log;
    const int many = 4096 + 3;
    for (int i = 0; i < many; ++i)
        log.Record(Call(0, "none", "hung-up-at-login", 1000), "10." + std::to_string(i / 65536) + "." +
                                                                  std::to_string(i / 256 % 256) + "." +
                                                                  std::to_string(i % 256));
    std::optional<std::string> summary = log.Summarise(1100, false);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->rfind("calls=" + std::to_string(many) + " ", 0), 0u) << *summary;
    EXPECT_NE(summary->find(" addresses=4096+ "), std::string::npos) << *summary;
}

}  // namespace
}  // namespace tqnode
