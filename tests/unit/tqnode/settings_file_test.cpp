// A command's settings file: every option declared gets its setting, the
// command line wins, each value says where it came from, a line that is
// wrong is named with its file and line, and a file others could change is
// not read at all.
#include "tools/tqnode/commands/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tqnode {
namespace {

class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/settings-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        chmod(dir_.c_str(), 0700);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Write(const std::string& text, mode_t mode = 0644) {
        std::string path = dir_ + "/serve.conf";
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }

    // A command with a setting of each kind, its settings file in dir_.
    struct Command {
        std::string bbs, door = "tqstats", web;
        int nodes = 255;
        bool dos = false, print = false;
        CommandLine line{"serve", "For the tests."};

        explicit Command(const std::string& dir) {
            line.Text("--bbs", "DIR", bbs, "the BBS directory").Required().CommandLineOnly();
            line.Number("--nodes", "N", 1, 255, nodes, "how many nodes");
            line.Text("--door", "PATH", door, "the door");
            line.Switch("--dos", dos, "the DOS door");
            line.Text("--web", "ADDR:PORT", web, "browsers");
            line.Switch("--print-config", print, "print and end").CommandLineOnly();
            line.SettingsFile([dir] { return dir + "/serve.conf"; });
        }
        std::pair<std::optional<int>, std::string> Parse(const std::vector<std::string>& args) {
            testing::internal::CaptureStderr();
            auto exit = line.Parse(args);
            return {exit, testing::internal::GetCapturedStderr()};
        }
        std::map<std::string, std::pair<std::string, std::string>> InForce() const {
            std::map<std::string, std::pair<std::string, std::string>> out;
            for (const auto& s : line.Settings()) out[s.name] = {s.value, s.source};
            return out;
        }
    };

    std::string dir_;
};

TEST_F(SettingsFileTest, TheFileSetsWhatTheCommandLineDoesNot) {
    const std::string path = Write("# the BBS's settings\n\n  nodes = 16  \ndos = yes\r\ndoor = \"/opt/door x\"\nweb =\n");
    Command c(dir_);
    auto [exit, errors] = c.Parse({"--bbs", dir_, "--nodes", "4"});
    ASSERT_FALSE(exit.has_value()) << errors;
    EXPECT_EQ(c.nodes, 4);            // the command line wins
    EXPECT_TRUE(c.dos);               // from the file, blanks and CR aside
    EXPECT_EQ(c.door, "/opt/door x");  // quotes keep what is inside them
    EXPECT_EQ(c.web, "");             // an empty value keeps the default
    auto in = c.InForce();
    EXPECT_EQ(in["nodes"], std::make_pair(std::string("4"), std::string("command line")));
    EXPECT_EQ(in["dos"], std::make_pair(std::string("yes"), path + " line 4"));
    EXPECT_EQ(in["door"], std::make_pair(std::string("/opt/door x"), path + " line 5"));
    EXPECT_EQ(in["web"], std::make_pair(std::string("none"), std::string("default")));
    EXPECT_EQ(in.count("print-config"), 0u) << "a switch that does something is no setting";
    const std::string text = c.line.SettingsText();
    EXPECT_NE(text.find("# bbs = " + dir_), std::string::npos) << text;
    EXPECT_NE(text.find("# " + path + " line 4"), std::string::npos) << text;
}

TEST_F(SettingsFileTest, ASwitchTheFileTurnsOnTheCommandLineTurnsOff) {
    Write("dos = on\n");
    Command c(dir_);
    auto [exit, errors] = c.Parse({"--bbs", dir_, "--dos=no"});
    ASSERT_FALSE(exit.has_value()) << errors;
    EXPECT_FALSE(c.dos);
    EXPECT_EQ(c.InForce()["dos"].first, "no");
}

TEST_F(SettingsFileTest, NoFileSetsNothing) {
    Command c(dir_);
    auto [exit, errors] = c.Parse({"--bbs", dir_});
    ASSERT_FALSE(exit.has_value()) << errors;
    EXPECT_EQ(c.nodes, 255);
    EXPECT_EQ(c.InForce()["nodes"].second, "default");
}

TEST_F(SettingsFileTest, AWrongLineIsNamedWithItsPlace) {
    const struct {
        const char* name;
        const char* file;
        const char* said;
    } cases[] = {
        {"a mistyped name", "nodes = 3\nnoeds = 4\n", "line 2: there is no setting \"noeds\" (did you mean \"nodes\"?)"},
        {"a value refused", "nodes = 0\n", "line 1: nodes takes a whole number from 1 to 255, got \"0\""},
        {"a switch's value refused", "dos = perhaps\n", "line 1: dos takes yes or no, got \"perhaps\""},
        {"the option that names the file", "bbs = /elsewhere\n", "line 1: bbs is given on the command line only (--bbs)"},
        {"a command in the file", "print-config = yes\n", "line 1: print-config is given on the command line only"},
        {"set twice", "nodes = 3\n# again\nnodes = 4\n", "line 3: nodes is set twice in the file"},
        {"no name = value", "nodes 3\n", "line 1: expected name = value, got \"nodes 3\""},
        {"a name with its dashes", "--nodes = 3\n", "line 1: there is no setting \"--nodes\" (did you mean \"nodes\"?)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.file);
        Command command(dir_);
        auto [exit, errors] = command.Parse({"--bbs", dir_});
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(*exit, 2);
        EXPECT_NE(errors.find(dir_ + "/serve.conf " + c.said), std::string::npos) << errors;
    }
}

TEST_F(SettingsFileTest, AFileOthersCouldChangeIsNotRead) {
    const struct {
        const char* name;
        mode_t fileMode, dirMode;
        bool link;
        const char* said;
    } cases[] = {
        {"written by its group", 0664, 0700, false, "can be written by its group (mode 0664)"},
        {"written by anyone", 0646, 0700, false, "can be written by anyone (mode 0646)"},
        {"in a directory anyone may write", 0644, 0777, false, "its directory " },
        {"a symbolic link", 0644, 0700, true, "is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_ + "/serve.conf";
        std::filesystem::remove(path);
        if (c.link) {
            std::string target = Write("nodes = 3\n", c.fileMode);
            std::filesystem::rename(target, dir_ + "/real.conf");
            ASSERT_EQ(symlink((dir_ + "/real.conf").c_str(), path.c_str()), 0);
        } else {
            Write("nodes = 3\n", c.fileMode);
        }
        chmod(dir_.c_str(), c.dirMode);
        Command command(dir_);
        auto [exit, errors] = command.Parse({"--bbs", dir_});
        chmod(dir_.c_str(), 0700);
        ASSERT_TRUE(exit.has_value());
        EXPECT_EQ(*exit, 1);
        EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
        EXPECT_EQ(command.nodes, 255);
        std::filesystem::remove(dir_ + "/real.conf");
    }
}

TEST_F(SettingsFileTest, TheTemplateNamesEverySettingAndReadsBackAsTheDefaults) {
    Command fresh(dir_);
    const std::string heading = "# settings\n";
    const std::string text = fresh.line.SettingsTemplate(heading);
    EXPECT_EQ(text.rfind(heading, 0), 0u);
    for (const char* shown : {"\n# how many nodes\n#nodes = 255\n", "\n# the door\n#door = tqstats\n", "\n#dos = no\n",
                              "\n# browsers (default: none)\n#web = ADDR:PORT\n"})
        EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
    EXPECT_EQ(text.find("bbs ="), std::string::npos);
    EXPECT_EQ(text.find("print-config"), std::string::npos);
    // Every line taken out of its comment, but for the placeholders of
    // settings without a default, the file sets what the defaults are.
    std::string uncommented;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("#", 0) == 0 && line.find(" = ") != std::string::npos && line.find("ADDR:PORT") == std::string::npos)
            line = line.substr(1);
        uncommented += line + "\n";
    }
    Write(uncommented);
    Command c(dir_);
    auto [exit, errors] = c.Parse({"--bbs", dir_});
    ASSERT_FALSE(exit.has_value()) << errors << uncommented;
    EXPECT_EQ(std::make_tuple(c.nodes, c.door, c.dos, c.web), std::make_tuple(255, std::string("tqstats"), false, std::string()));
    EXPECT_NE(c.InForce()["nodes"].second, "default");
}

}  // namespace
}  // namespace tqnode
