// The sysop's texts for callers (welcome, goodbye) go out as the door would
// send them: for every line, the bytes are the ones the door's own colour
// code output sends an ANSI caller, as its capture file shows them.
#include "tools/tqnode/callers/colour_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "kit/output/colour_codes.h"
#include "tests/unit/output/output_fixture.h"
#include "tools/tqnode/commands/demo_bbs.h"

namespace {

using namespace output_test;

class ColourTextTest : public OutputFixture {};

// What the door sends for the lines of `text`, one PutColourLine each.
std::string DoorSends(const std::string& text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        PutColourLine(MakeText(text.substr(at, end - at)));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

TEST_F(ColourTextTest, EveryLineGoesOutAsTheDoorSendsIt) {
    const std::vector<std::string> texts = {
        tqnode::kDemoWelcome,
        "@X1Eyellow on blue@X1E again\n@X16@X13 one background\nplain",
        "@X4F white: a reset and bold@X4Fsame\n@X99@X28 no background\n@X0?ab@x07lower x",
        "say @hello world, @name:a20@! and @U:X:B9@ @T:C1@\n@cls@ cleared, @CLS@X07 then X07",
        "ab@X1\nab@x\nend@\n@@x\n@abc",
        "\xc9\xcd\xbb box \xb0\xb1\xb2\xdb shades",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        Restart();
        StartCapture();
        DoorSends(text);
        // A text that set colours ends with a reset, so the prompt after it has none.
        const std::string door = Captured();
        const bool coloured = std::regex_search(door, std::regex("\x1b\\[[0-9;]*m"));
        EXPECT_EQ(tqnode::ColourTextForCaller(text), door + (coloured ? "\x1b[0m" : ""));
    }
}

TEST_F(ColourTextTest, LineEndsAndPauseMarks) {
    // CR LF or LF alike; a pause mark shows nothing; no colours, no reset.
    EXPECT_EQ(tqnode::ColourTextForCaller("one\r\ntwo\n\x01three"), "one\r\ntwo\r\nthree\r\n");
    EXPECT_EQ(tqnode::ColourTextForCaller(""), "");
}

TEST(CallerText, AFileIsUtf8WhenItCanBeElseCodePage437) {
    char pattern[] = "/tmp/caller-text-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const struct {
        const char* name;
        std::string file, cp437;
    } cases[] = {
        {"UTF-8 from a Linux editor", "\xe2\x95\x94\xe2\x95\x90 Bj\xc3\xb6rn \xc5\x81", "\xc9\xcd Bj\x94rn ?"},
        {"code page 437 from DOS", "\xc9\xcd Bj\x94rn", "\xc9\xcd Bj\x94rn"},
        {"ASCII", "@X1Ehello", "@X1Ehello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir + "/welcome.txt", std::ios::binary) << c.file;
        std::string cp437, error;
        bool missing = true;
        ASSERT_TRUE(tqnode::ReadCallerText(dir + "/welcome.txt", cp437, missing, error)) << error;
        EXPECT_FALSE(missing);
        EXPECT_EQ(cp437, c.cp437);
    }
    // Whole lines only past the limit, so a character is never cut in two.
    std::string line(99, 'x');
    std::string big;
    while (big.size() <= tqnode::kMostCallerText) big += "\xe2\x96\x91" + line + "\n";
    std::ofstream(dir + "/big.txt", std::ios::binary) << big;
    std::string cp437, error;
    bool missing = false;
    ASSERT_TRUE(tqnode::ReadCallerText(dir + "/big.txt", cp437, missing, error));
    EXPECT_LE(cp437.size(), tqnode::kMostCallerText);
    EXPECT_EQ(cp437.substr(0, 2), "\xb0x") << "read as UTF-8";
    EXPECT_EQ(cp437.back(), '\n');
    EXPECT_FALSE(tqnode::ReadCallerText(dir + "/none.txt", cp437, missing, error));
    EXPECT_TRUE(missing);
    std::filesystem::remove_all(dir);
}

}  // namespace
