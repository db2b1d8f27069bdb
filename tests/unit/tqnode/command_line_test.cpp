// tqnode's command lines: what a command's declarations accept, how a bad
// command line is named, and the --help that comes from them.
#include "tools/tqnode/commands/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tqnode {
namespace {

// A command with one of each kind of declaration, its values fresh per case.
struct Sample {
    // The starting values double as the defaults: an option that is not given leaves its member
    // untouched, and --help shows the member's value, as "(default: tqstats)" for door. The empty
    // bbs and file belong to the two required declarations.
    std::string bbs, door = "tqstats", mode = "fast", file, charset = "auto";
    int nodes = 255;
    bool json = false;
    std::vector<std::string> rest;
    // The declarations made in the constructor write into this object's own members, and the
    // --charset lambda holds its `this`. Build a Sample in place and do not copy it, or the copy's
    // line would fill the first object's members.
    CommandLine line{"sample", "A command for the tests."};

    // Required() marks the declaration it is chained to. Positional declarations fill in order, so
    // FILE has to come before Rest: of "f a=1 b=2", "f" becomes file and the other two land in
    // rest.
    Sample() {
        line.Text("--bbs", "DIR", bbs, "the BBS directory").Required();
        line.Text("--door", "PATH", door, "the door");
        line.Number("--nodes", "N", 1, 255, nodes, "how many nodes");
        line.Switch("--json", json, "JSON instead");
        line.Choice("--mode", {"fast", "slow", "off"}, mode, "how it goes");
        // A custom option has no target that the command line could read, so its default for
        // --help is passed as the text "auto". The callback sets only the middle of the message;
        // the option's name before it and the `got "koi8"` after it are added by CommandLine.
        line.Custom("--charset", "NAME", "auto", "the code page", [this](const std::string& value, std::string& problem) {
            if (value != "auto" && value != "cp437") {
                problem = "takes auto or cp437";
                return false;
            }
            // Assigned only after the check, so a refused value leaves charset as it was.
            charset = value;
            return true;
        });
        line.Argument("FILE", file, "the file").Required();
        line.Rest("field=value", rest, "assignments");
    }
};

// Parses with standard error caught: the exit code (none: the command runs) and what was said.
std::pair<std::optional<int>, std::string> ParseCatching(CommandLine& line, const std::vector<std::string>& args) {
    // The capture has to be open before Parse runs and closed after it, or the message would reach
    // the test's own output and the returned text would be empty.
    testing::internal::CaptureStderr();
    auto exit = line.Parse(args);
    return {exit, testing::internal::GetCapturedStderr()};
}

TEST(CommandLine, WhatItTakes) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string bbs, door, file, mode, charset;
        int nodes;
        bool json;
        std::vector<std::string> rest;
    } cases[] = {
        {"defaults kept", {"--bbs", "/b", "f"}, "/b", "tqstats", "f", "fast", "auto", 255, false, {}},
        {"every option", {"--bbs", "/b", "--door", "/d", "--nodes", "3", "--json", "--mode", "off", "--charset", "cp437", "f"},
         "/b", "/d", "f", "off", "cp437", 3, true, {}},
        {"name=value form", {"--bbs=/b", "--nodes=1", "f"}, "/b", "tqstats", "f", "fast", "auto", 1, false, {}},
        {"options among the arguments", {"f", "a=1", "--bbs", "/b", "b=2"}, "/b", "tqstats", "f", "fast", "auto", 255, false,
         {"a=1", "b=2"}},
        {"a value that looks like an option", {"--door", "--json", "--bbs", "/b", "f"}, "/b", "--json", "f", "fast", "auto", 255,
         false, {}},
        {"-- ends the options", {"--bbs", "/b", "--", "-f", "--json"}, "/b", "tqstats", "-f", "fast", "auto", 255, false,
         {"--json"}},
        {"the largest number", {"--bbs", "/b", "--nodes", "255", "f"}, "/b", "tqstats", "f", "fast", "auto", 255, false, {}},
    };
    // An option takes the next word as its value whatever it looks like, so "--door --json" sets
    // door to "--json" and leaves json false. After "--" even "-f" is an argument: it becomes
    // file, and the "--json" behind it goes to rest.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sample s;
        auto [exit, errors] = ParseCatching(s.line, c.args);
        // No exit code means that the command should go on and run, so a value here is a refusal
        // and the caught message says why.
        ASSERT_FALSE(exit.has_value()) << errors;
        EXPECT_EQ(s.bbs, c.bbs);
        EXPECT_EQ(s.door, c.door);
        EXPECT_EQ(s.file, c.file);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.charset, c.charset);
        EXPECT_EQ(s.nodes, c.nodes);
        EXPECT_EQ(s.json, c.json);
        EXPECT_EQ(s.rest, c.rest);
    }
}

// Required values that are given but empty count as missing, with "(given empty)" added to tell
// the two apart. "--nodes -1" is refused by the range and not as an unknown option, because the
// word after an option is its value even with a dash in front.
TEST(CommandLine, ABadCommandLineIsNamedAndEndsWithTwo) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* said;  // part of the message
    } cases[] = {
        {"unknown option", {"--bbs", "/b", "--colour", "f"}, "there is no option --colour"},
        {"unknown option with a value", {"--bbs", "/b", "--colour=red", "f"}, "there is no option --colour"},
        {"a value missing at the end", {"f", "--bbs"}, "--bbs needs a value (DIR)"},
        {"a required option missing", {"f"}, "--bbs DIR is missing: the BBS directory"},
        {"a required argument missing", {"--bbs", "/b"}, "FILE is missing: the file"},
        // An unset variable in a script ("--bbs=$BBS"): an empty text is no directory.
        {"a required option given empty", {"--bbs=", "f"}, "--bbs DIR is missing: the BBS directory (given empty)"},
        {"a required option given empty apart", {"--bbs", "", "f"}, "--bbs DIR is missing"},
        {"a required argument given empty", {"--bbs", "/b", ""}, "FILE is missing: the file (given empty)"},
        {"not a number", {"--bbs", "/b", "--nodes", "x", "f"}, "--nodes takes a whole number from 1 to 255, got \"x\""},
        {"below the range", {"--bbs", "/b", "--nodes", "0", "f"}, "from 1 to 255, got \"0\""},
        {"above the range", {"--bbs", "/b", "--nodes", "256", "f"}, "from 1 to 255, got \"256\""},
        {"a sign where none is taken", {"--bbs", "/b", "--nodes", "-1", "f"}, "got \"-1\""},
        {"not one of the choices", {"--bbs", "/b", "--mode", "medium", "f"}, "--mode takes fast, slow or off, got \"medium\""},
        {"a custom value refused", {"--bbs", "/b", "--charset", "koi8", "f"}, "--charset takes auto or cp437, got \"koi8\""},
        {"a switch with a value it does not take", {"--bbs", "/b", "--json=maybe", "f"}, "--json takes yes or no, got \"maybe\""},
        {"a mistyped option", {"--bbs", "/b", "--nodse", "3", "f"}, "there is no option --nodse (did you mean \"--nodes\"?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sample s;
        auto [exit, errors] = ParseCatching(s.line, c.args);
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(*exit, 2);
        // Each message names the command it came from, and `said` is looked for anywhere in the
        // text, so a case need not spell out the whole message.
        EXPECT_NE(errors.find("tqnode sample: "), std::string::npos) << errors;
        EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
    }
}

// Sample cannot show this, since its Rest declaration takes every further argument. Here FILE is
// the only place, so "b" has nowhere to go.
TEST(CommandLine, OneArgumentTooMany) {
    std::string file;
    CommandLine line("one", "One argument.");
    line.Argument("FILE", file, "the file").Required();
    auto [exit, errors] = ParseCatching(line, {"a", "b"});
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, 2);
    EXPECT_NE(errors.find("one argument too many: \"b\""), std::string::npos) << errors;
}

TEST(CommandLine, HelpListsEveryOptionWithItsDefault) {
    Sample s;
    s.line.Default("");  // the last declaration is an argument: nothing changes
    testing::internal::CaptureStdout();
    auto exit = s.line.Parse({"--nodes", "x", "--help"});  // --help wins over what else is wrong
    std::string help = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(*exit, 0);
    // rfind with position 0 matches only at the very start, so the usage line must come first.
    // Required declarations are spelled out in it, and the optional ones fold into "[options]".
    EXPECT_EQ(help.rfind("usage: tqnode sample --bbs DIR [options] FILE [field=value ...]\n", 0), 0u) << help;
    for (const char* shown : {"--bbs DIR", "the BBS directory (required)", "--door PATH", "(default: tqstats)",
                              "--nodes N", "(default: 255)", "--json", "--mode fast|slow|off", "(default: fast)",
                              "--charset NAME", "(default: auto)", "FILE", "field=value ...", "--help"})
        EXPECT_NE(help.find(shown), std::string::npos) << shown << "\n" << help;
}

TEST(CommandLine, ADefaultTextStandsForWhatTheTargetDoesNotTell) {
    std::string door;
    CommandLine line("x", "X.");
    line.Text("--door", "PATH", door, "the door").Default("tqstats beside tqnode");
    EXPECT_NE(line.Help().find("(default: tqstats beside tqnode)"), std::string::npos) << line.Help();
    std::string none;
    // With an empty target and no Default() text, the help says "none" instead of leaving the
    // default blank.
    CommandLine other("y", "Y.");
    other.Text("--work", "DIR", none, "where");
    EXPECT_NE(other.Help().find("(default: none)"), std::string::npos) << other.Help();
}

// The whole text has to be a number: a minus sign is read, but a plus sign, a lone minus or
// trailing letters are refused. Leading zeros do not mean octal. Both ends of the range are
// included, so 65535 passes and 65536 does not.
TEST(CommandLine, WholeNumbers) {
    const struct {
        const char* text;
        long minimum, maximum;
        bool taken;
        long value;
    } cases[] = {
        {"0", 0, 65535, true, 0},      {"65535", 0, 65535, true, 65535}, {"65536", 0, 65535, false, 0},
        {"-1", 0, 65535, false, 0},    {"-5", -10, 10, true, -5},        {"+5", 0, 10, false, 0},
        {"", 0, 10, false, 0},         {"-", -10, 10, false, 0},         {"1x", 0, 10, false, 0},
        {"99999999999999", 0, 10, false, 0}, {"007", 0, 10, true, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // -99 lies outside the range of every case, so a parse that reports success without
        // storing a number is noticed. After a refusal the value is not looked at.
        long value = -99;
        EXPECT_EQ(ParseWholeNumber(c.text, c.minimum, c.maximum, value), c.taken);
        if (c.taken) {
            EXPECT_EQ(value, c.value);
        }
    }
}

}  // namespace
}  // namespace tqnode
