// A node's logs kept call by call: each new call moves the older logs one
// place on, and only the oldest beyond the number kept goes.
#include "tools/tqnode/base/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tqnode {
namespace {

std::string Content(const std::string& path) {
    std::string text;
    if (!ReadWholeFile(path, text)) return "(none)";
    return text;
}

void Put(const std::string& path, const std::string& text) {
    ASSERT_TRUE(WriteFileAtomically(path, text.data(), text.size()));
}

TEST(RotateLog, OlderLogsMoveOnAndTheOldestGoes) {
    char pattern[] = "/tmp/rotate-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern, log = dir + "/node1.log";
    const struct {
        const char* name;
        const char* before[4];  // log, log.1, log.2, log.3 (nullptr: missing)
        const char* after[4];
    } cases[] = {
        {"the first call", {nullptr, nullptr, nullptr, nullptr}, {"(none)", "(none)", "(none)", "(none)"}},
        {"one log", {"a", nullptr, nullptr, nullptr}, {"(none)", "a", "(none)", "(none)"}},
        {"a gap on the way", {"a", nullptr, "c", nullptr}, {"(none)", "a", "(none)", "c"}},
        {"all kept: the oldest goes", {"a", "b", "c", "d"}, {"(none)", "a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int k = 0; k < 4; ++k) {
            const std::string path = k == 0 ? log : log + "." + std::to_string(k);
            unlink(path.c_str());
            if (c.before[k]) Put(path, c.before[k]);
        }
        RotateLog(log, 4);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(Content(k == 0 ? log : log + "." + std::to_string(k)), c.after[k]) << "log " << k;
        EXPECT_EQ(Content(log + ".4"), "(none)") << "never more than kept";
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace tqnode
