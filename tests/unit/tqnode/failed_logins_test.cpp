// The failed-login line: its format stays as documented, and no name can
// make it name another address or break the line.
#include "tools/tqnode/server/failed_logins.h"

#include <gtest/gtest.h>

#include <regex>

namespace tqnode {
namespace {

TEST(FailedLoginLine, NamesMadePrintable) {
    struct Case {
        std::string name, shown;
    } cases[] = {
        {"ada", "ada"},
        {"Bj\xc3\xb6rn", "Bj\\xc3\\xb6rn"},
        {"\x8e", "\\x8e"},  // code page 437 from a BBS terminal
        {"x\" address=6.6.6.6 \"", "x\\\" address=6.6.6.6 \\\""},
        {"a\\b", "a\\\\b"},
        {"two\nlines\r", "two\\x0alines\\x0d"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"\x1b[2J", "\\x1b[2J"},
        {"\x7f", "\\x7f"},
    };
    // What the fail2ban filter looks for (packaging/fail2ban/filter.d/tqnode.conf).
    std::regex line(R"re(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d{4} failed-login address=(\S+) name="((?:[^"\\]|\\.)*)" why=[a-z-]+ via=[a-z]+\n$)re");
    for (const Case& c : cases) {
        std::string text = FailedLoginLine({1714550401, "192.0.2.7", c.name, "unknown-name", "telnet"});
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        EXPECT_EQ(match[1], "192.0.2.7") << text;
        EXPECT_EQ(match[2], c.shown) << text;
    }
}

}  // namespace
}  // namespace tqnode
