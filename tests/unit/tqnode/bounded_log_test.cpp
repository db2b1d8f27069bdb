// A log that stays within its size: it moves aside and starts again with a
// line saying so, the oldest dropped; a line that cannot be written is
// counted and told in the next one that can; a symlink is never followed.
#include "tools/tqnode/base/bounded_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tools/tqnode/base/files.h"

namespace tqnode {
namespace {

std::vector<std::string> Lines(const std::string& path) {
    std::string text;
    std::vector<std::string> lines;
    if (!ReadWholeFile(path, text)) return lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

class BoundedLogTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/bounded-log-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf " + dir_;
        ASSERT_EQ(system(command.c_str()), 0);
    }
    std::string dir_;
};

TEST_F(BoundedLogTest, MovesAsideAtItsSizeAndTellsWhatWasDropped) {
    const std::string path = dir_ + "/sessions.log";
    BoundedLog log(path, {100, 2});
    const std::string line(49, 'x');  // 50 bytes with its newline: two reach 100
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(log.Append(line + "\n"));
    ASSERT_TRUE(log.Append("third\n"));
    EXPECT_EQ(Lines(path + ".1").size(), 2u);
    EXPECT_EQ(Lines(path), std::vector<std::string>{"third"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing was dropped yet";
    // Twice more: .1 goes to .2, and then .2 (the first two lines) is
    // dropped, which is told.
    testing::internal::CaptureStderr();
    for (const char* text : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(log.Append(line + text + "\n"));
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Lines(path + ".2").size(), 3u);  // third, a, b
    EXPECT_EQ(Lines(path + ".1").size(), 2u);  // c, d
    EXPECT_EQ(Lines(path).size(), 1u);         // e
    EXPECT_FALSE(Lines(path + ".3").size() > 0);
    EXPECT_NE(told.find(path + " reached 100 bytes and moved aside; " + path +
                        ".2, the oldest of 2 kept, was dropped with its 100 bytes"),
              std::string::npos)
        << told;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(BoundedLogTest, LinesThatCannotBeWrittenAreToldInTheNextOne) {
    const std::string path = dir_ + "/logs/sessions.log";  // its directory is not there yet
    BoundedLog log(path, {});
    EXPECT_FALSE(log.Append("lost one\n"));
    EXPECT_FALSE(log.Append("lost two\n"));
    EXPECT_EQ(log.Lost(), 2u);
    ASSERT_TRUE(MakeDirectories(dir_ + "/logs"));
    ASSERT_TRUE(log.Append("kept\n"));
    std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("2 lines could not be written here"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "kept");
}

TEST_F(BoundedLogTest, NeverWritesThroughASymlink) {
    const std::string elsewhere = dir_ + "/someone-elses", path = dir_ + "/sessions.log";
    ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
    BoundedLog log(path, {});
    EXPECT_FALSE(log.Append("line\n"));
    EXPECT_EQ(access(elsewhere.c_str(), F_OK), -1) << "the file the link points to was made";
}

}  // namespace
}  // namespace tqnode
