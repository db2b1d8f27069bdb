// DOS file services over a scratch directory standing for drive C:.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/host/test_support.h"
#include "platform/platform.h"

namespace {

// Runs the DOS file calls against real files in a fresh scratch directory that the virtual machine
// takes as drive C:. Each test starts with the same small tree, whose names mix upper and lower
// case so that lookups must ignore case. The fixture's helpers write and read on the host side,
// past the DOS layer, so what a DOS call did can be checked independently. The tests cover path
// mapping, error numbers, attributes, file positions, the handle table and a full disk.
class DosFilesTest : public ::testing::Test {
protected:
    // The directory must exist before the machine is reset with it as driveC. mkdtemp fills in the
    // X's in place, so the pattern is a writable array and is copied to root_ only afterwards.
    void SetUp() override {
        char pattern[] = "/tmp/hostpc-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        hostpc::test::MachineOptions options;
        options.driveC = root_;
        hostpc::test::ResetMachine(options);
        mkdir((root_ + "/Bbs").c_str(), 0755);
        mkdir((root_ + "/Bbs/Nodes").c_str(), 0755);
        Write("Bbs/Config.7", "config");
        Write("Bbs/Nodes/TQDOOR.7", "drop");
    }
    void TearDown() override {
        hostpc::test::ResetMachine();  // closes every handle
        std::string command = "rm -rf '" + root_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next DOS call looks for it.
    void Write(const std::string& relative, const std::string& text) {
        std::ofstream(root_ + "/" + relative, std::ios::binary) << text;
    }
    // Takes the host's exact spelling, unlike the DOS calls. A file that can't be opened reads as
    // an empty string.
    std::string Read(const std::string& relative) {
        std::ifstream in(root_ + "/" + relative, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Folds a failed open into the text "<error>", so tables can list failures beside contents.
    // One read of up to 64 bytes covers the short test files, and done gives the length because
    // the buffer has no terminator.
    std::string ReadAll(const char* dosPath) {
        pc::FileHandle h = 0;
        if (pc::DosOpen(dosPath, pc::open_mode::kReadOnly, h) != 0) return "<error>";
        char buffer[64];
        uint16_t done = 0;
        pc::DosRead(h, buffer, sizeof buffer, done);
        pc::DosClose(h);
        return std::string(buffer, done);
    }
    std::string root_;
};

TEST_F(DosFilesTest, PathsMapToDriveCWithoutRegardToCase) {
    const struct {
        const char* path;
        const char* content;
    } cases[] = {
        {"C:\\BBS\\CONFIG.7", "config"},
        {"c:\\bbs\\config.7", "config"},
        {"\\bbs\\Config.7", "config"},        // no drive: the root of C:
        {"C:/Bbs/nodes/tqdoor.7", "drop"},    // forward slashes as well
        {"C:\\BBS\\\\NODES\\TQDOOR.7", "drop"},  // doubled separator
        {"C:\\BBS\\NODES\\..\\CONFIG.7", "config"},
        {"C:\\..\\BBS\\CONFIG.7", "config"},  // never above the drive's root
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ReadAll(c.path), c.content);
    }
}

// Needs a host file system that tells case apart: config.7 and Config.7 then lie side by side, and
// each spelling must reach its own file.
TEST_F(DosFilesTest, ExactNameWinsOverCaseVariant) {
    Write("Bbs/config.7", "lower");
    EXPECT_EQ(ReadAll("C:\\BBS\\config.7"), "lower");
    EXPECT_EQ(ReadAll("C:\\BBS\\Config.7"), "config");
}

// The drive's current directory follows that of the test process. "C:nodes" has no separator after
// the colon, so it starts there too and not at the root. Both results are fetched before any
// check, so the old directory is restored first.
TEST_F(DosFilesTest, RelativePathsStartAtTheCurrentDirectory) {
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir((root_ + "/Bbs").c_str()), 0);
    std::string viaRelative = ReadAll("NODES\\tqdoor.7");
    std::string viaDrive = ReadAll("C:nodes\\TQDOOR.7");
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(viaRelative, "drop");
    EXPECT_EQ(viaDrive, "drop");
}

// A DOS drive has no directory outside itself: a current directory off the
// drive is taken as its root, and ".." never climbs above the root.
TEST_F(DosFilesTest, RelativePathsStayOnTheDrive) {
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    // A second scratch directory beside root_, not below it, so it has no place on drive C:.
    char outside[] = "/tmp/hostpc-outside-XXXXXX";
    ASSERT_NE(mkdtemp(outside), nullptr);
    const std::string outsideDir = outside;
    std::ofstream(outsideDir + "/SECRET.TXT") << "off the drive";
    const struct {
        std::string cwd;
        const char* path;
        const char* content;
    } cases[] = {
        {outsideDir, "SECRET.TXT", "<error>"},           // not the off-drive directory
        {outsideDir, "BBS\\CONFIG.7", "config"},         // but the drive's root
        {root_ + "/Bbs", "..\\..\\..\\..\\BBS\\CONFIG.7", "config"},
        {root_ + "/Bbs/Nodes", "..\\..\\BBS\\NODES\\TQDOOR.7", "drop"},
    };
    // Results are collected first and compared only after the working directory is restored and
    // the outside directory removed, so a mismatch can't leave either behind.
    std::string results[4];
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(chdir(cases[i].cwd.c_str()), 0);
        results[i] = ReadAll(cases[i].path);
    }
    ASSERT_EQ(chdir(saved), 0);
    std::remove((outsideDir + "/SECRET.TXT").c_str());
    rmdir(outside);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(std::string(cases[i].cwd) + " " + cases[i].path);
        EXPECT_EQ(results[i], cases[i].content);
    }
}

// The numbers are the DOS ones: 2 file not found, 3 path not found, 5 access denied, 6 invalid
// handle. Which of 2 and 3 comes back depends on where the path breaks: a missing last name gives
// 2, while a missing or unusable directory before it gives 3.
TEST_F(DosFilesTest, FailuresGiveDosErrorNumbers) {
    Write("Bbs/ReadOnly.dat", "x");
    chmod((root_ + "/Bbs/ReadOnly.dat").c_str(), 0444);
    const struct {
        const char* path;
        uint8_t mode;
        uint16_t error;
    } cases[] = {
        {"C:\\BBS\\MISSING.7", pc::open_mode::kReadOnly, 2},
        {"C:\\NOWHERE\\CONFIG.7", pc::open_mode::kReadOnly, 3},
        {"C:\\BBS\\CONFIG.7\\X", pc::open_mode::kReadOnly, 3},  // a file used as a directory
        {"D:\\BBS\\CONFIG.7", pc::open_mode::kReadOnly, 3},     // no such drive
        {"C:\\BBS\\READONLY.DAT", pc::open_mode::kReadWriteDenyNone, 5},
        {"C:\\BBS\\READONLY.DAT", pc::open_mode::kWriteOnly, 5},
        {"C:\\BBS\\NODES", pc::open_mode::kReadOnly, 5},        // a directory
        {"C:\\BBS\\READONLY.DAT", pc::open_mode::kReadOnly, 0},
        {"C:\\BBS\\CONFIG.7", pc::open_mode::kReadWrite, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        pc::FileHandle h = 0;
        uint16_t error = pc::DosOpen(c.path, c.mode, h);
        EXPECT_EQ(error, c.error);
        if (error == 0) {
            EXPECT_EQ(pc::DosClose(h), 0);
        }
    }
    pc::FileHandle h = 0;
    EXPECT_EQ(pc::DosCreate("C:\\BBS\\READONLY.DAT", h), 5);
    EXPECT_EQ(pc::DosCreate("C:\\NOWHERE\\NEW.DAT", h), 3);
    // Handle 12 was never given out, as the loop closes each file before opening the next.
    EXPECT_EQ(pc::DosClose(12), 6);
    uint16_t done = 0;
    char byte = 0;
    EXPECT_EQ(pc::DosRead(3, &byte, 1, done), 6);
}

TEST_F(DosFilesTest, AttributesTellFilesDirectoriesAndReadOnly) {
    Write("Bbs/ReadOnly.dat", "x");
    chmod((root_ + "/Bbs/ReadOnly.dat").c_str(), 0444);
    const struct {
        const char* path;
        uint16_t error;
        uint16_t attributes;
    } cases[] = {
        {"C:\\BBS\\CONFIG.7", 0, pc::file_attribute::kArchive},
        {"C:\\BBS\\READONLY.DAT", 0, pc::file_attribute::kArchive | pc::file_attribute::kReadOnly},
        {"C:\\BBS", 0, pc::file_attribute::kDirectory},
        {"C:\\BBS\\", 0, pc::file_attribute::kDirectory},
        {"C:\\BBS\\MISSING", 2, 0},
        {"C:\\BBS\\CONFIG.7\\", 3, 0},
        {"", 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Preset to a value no case expects, so a call that reports success without storing
        // attributes fails the comparison.
        uint16_t attributes = 0xFFFF;
        EXPECT_EQ(pc::DosGetAttributes(c.path, attributes), c.error);
        if (c.error == 0) {
            EXPECT_EQ(attributes, c.attributes);
        }
    }
}

TEST_F(DosFilesTest, CreateTruncatesWriteZeroCutsSeekAppends) {
    pc::FileHandle h = 0;
    uint16_t done = 0;
    uint32_t position = 0;
    ASSERT_EQ(pc::DosCreate("C:\\BBS\\CONFIG.7", h), 0);  // the old content goes
    EXPECT_EQ(pc::DosWrite(h, "abcdef", 6, done), 0);
    EXPECT_EQ(done, 6);
    EXPECT_EQ(pc::DosClose(h), 0);
    EXPECT_EQ(Read("Bbs/Config.7"), "abcdef");

    // Append: seek to the end and write on.
    ASSERT_EQ(pc::DosOpen("C:\\BBS\\CONFIG.7", pc::open_mode::kReadWrite, h), 0);
    EXPECT_EQ(pc::DosSeek(h, 0, pc::seek_from::kEnd, position), 0);
    EXPECT_EQ(position, 6u);
    EXPECT_EQ(pc::DosWrite(h, "gh", 2, done), 0);
    // A write of 0 bytes cuts the file where the position is.
    EXPECT_EQ(pc::DosSeek(h, 3, pc::seek_from::kStart, position), 0);
    // The position is 3, so the eight bytes "abcdefgh" shrink to "abc" and the position stays at
    // the new end.
    EXPECT_EQ(pc::DosWrite(h, "", 0, done), 0);
    EXPECT_EQ(done, 0);
    // One back from 3 is 2, which leaves just "c" to read. Asking for 8 bytes and getting 1 is
    // still success, so callers must look at done.
    EXPECT_EQ(pc::DosSeek(h, -1, pc::seek_from::kCurrent, position), 0);
    EXPECT_EQ(position, 2u);
    char buffer[8];
    EXPECT_EQ(pc::DosRead(h, buffer, sizeof buffer, done), 0);
    EXPECT_EQ(std::string(buffer, done), "c");
    EXPECT_EQ(pc::DosRead(h, buffer, sizeof buffer, done), 0);
    EXPECT_EQ(done, 0);  // end of file
    EXPECT_EQ(pc::DosClose(h), 0);
    EXPECT_EQ(Read("Bbs/Config.7"), "abc");

    // A file opened for reading takes no writes, one opened for writing gives no reads.
    ASSERT_EQ(pc::DosOpen("C:\\BBS\\CONFIG.7", pc::open_mode::kReadOnly, h), 0);
    EXPECT_EQ(pc::DosWrite(h, "x", 1, done), 5);
    EXPECT_EQ(pc::DosClose(h), 0);
    ASSERT_EQ(pc::DosOpen("C:\\BBS\\CONFIG.7", pc::open_mode::kWriteOnly, h), 0);
    EXPECT_EQ(pc::DosRead(h, buffer, 1, done), 5);
    EXPECT_EQ(pc::DosClose(h), 0);
    EXPECT_EQ(Read("Bbs/Config.7"), "abc");
}

// Opens the same file until the call fails, which shows that handles count per open and not per
// file. Those still open at the end are closed by the reset in TearDown.
TEST_F(DosFilesTest, HandlesStartAtFiveAndRunOutAtTwenty) {
    std::vector<pc::FileHandle> handles;
    pc::FileHandle h = 0;
    while (pc::DosOpen("C:\\BBS\\CONFIG.7", pc::open_mode::kReadOnly, h) == 0) handles.push_back(h);
    ASSERT_EQ(handles.size(), 15u);  // 20 handles, the first five are the standard ones
    EXPECT_EQ(handles.front(), 5);
    EXPECT_EQ(handles.back(), 19);
    EXPECT_EQ(pc::DosOpen("C:\\BBS\\CONFIG.7", pc::open_mode::kReadOnly, h), 4);
    // Create draws on the same handle table as open, so it fails with 4 as well.
    EXPECT_EQ(pc::DosCreate("C:\\BBS\\NEW.DAT", h), 4);
    EXPECT_EQ(pc::DosClose(9), 0);
    EXPECT_EQ(pc::DosClose(9), 6);  // closed already
    EXPECT_EQ(pc::DosOpen("C:\\BBS\\CONFIG.7", pc::open_mode::kReadOnly, h), 0);
    EXPECT_EQ(h, 9);  // the freed handle is used again
}

TEST_F(DosFilesTest, FullDiskShowsAsShortWrite) {
    pc::FileHandle h = 0;
    uint16_t done = 0;
    ASSERT_EQ(pc::DosCreate("C:\\BBS\\TQDOOR.7", h), 0);
    // Set after the create, which has already cut the old "drop" to nothing. Set before it, those
    // four bytes would be added to the free room.
    hostpc::test::SetDiskFree(4);
    // A full disk is no error: the call returns 0 and stores 4 of the 6 bytes, so only done
    // reveals the loss.
    EXPECT_EQ(pc::DosWrite(h, "abcdef", 6, done), 0);
    EXPECT_EQ(done, 4);
    uint32_t position = 0;
    EXPECT_EQ(pc::DosSeek(h, 0, pc::seek_from::kStart, position), 0);
    EXPECT_EQ(pc::DosWrite(h, "XY", 2, done), 0);  // over existing bytes: no room needed
    EXPECT_EQ(done, 2);
    EXPECT_EQ(pc::DosWrite(h, "", 0, done), 0);  // cut behind "XY": two bytes free again
    // Only the two bytes freed by the cut are left, so "12" fits and "34" is dropped.
    EXPECT_EQ(pc::DosWrite(h, "1234", 4, done), 0);
    EXPECT_EQ(done, 2);
    EXPECT_EQ(pc::DosClose(h), 0);
    EXPECT_EQ(Read("Bbs/TQDOOR.7"), "XY12");

    // Creating the file anew frees its old room for the new content.
    ASSERT_EQ(pc::DosCreate("C:\\BBS\\TQDOOR.7", h), 0);
    // The four bytes of "XY12" came back with the create, so again 4 of 6 fit.
    EXPECT_EQ(pc::DosWrite(h, "abcdef", 6, done), 0);
    EXPECT_EQ(done, 4);
    EXPECT_EQ(pc::DosClose(h), 0);
    EXPECT_EQ(Read("Bbs/TQDOOR.7"), "abcd");
}

}  // namespace
