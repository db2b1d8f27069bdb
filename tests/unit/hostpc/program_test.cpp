// The program's surroundings: exit steps and exit codes, environment and
// arguments, the heap, the console transcript, the screen dump and glyphs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/settings.h"
#include "platform/host/test_support.h"
#include "platform/platform.h"

namespace {

// Shared trace of the exit steps: each one appends its letter, so the finished string shows which
// steps ran, how often and in what order.
std::string order;
void StepA() { order += 'A'; }
void StepB() { order += 'B'; }
void StepC() { order += 'C'; }
// Calls for an exit while one is already under way. Registered last, it runs first: the code
// becomes 7 instead of 2, and the older steps still run once each, giving "XCBA".
void StepExitingAgain() {
    order += 'X';
    pc::ExitProgram(7);
}

// Stands for a failing file operation deep in the program.
[[noreturn]] void FailDeepInside(int depth) {
    // The depth must not start below zero, or the recursion never reaches this exit. From 5 it
    // leaves through six nested calls.
    if (depth == 0) pc::ExitProgram(101);
    FailDeepInside(depth - 1);
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostpc::test::ResetMachine();
        order.clear();
    }
};

TEST_F(ProgramTest, ExitStepsRunNewestFirstOnEveryExit) {
    const struct {
        const char* name;
        void (*body)();
        int code;
        const char* order;
    } cases[] = {
        {"normal", [] { pc::ExitProgram(0); }, 0, "CBA"},
        {"fatal", [] { FailDeepInside(5); }, 101, "CBA"},
        {"a step that exits again", [] { pc::AddExitStep(StepExitingAgain); pc::ExitProgram(2); }, 7, "XCBA"},
        {"returning is no exit", [] {}, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not per case. Without this reset, steps left from one case
        // would still be registered in the next; the last case never runs its own.
        hostpc::test::ResetMachine();
        order.clear();
        pc::AddExitStep(StepA);
        pc::AddExitStep(StepB);
        pc::AddExitStep(StepC);
        // RunProgram hands back the exit code, or -1 when the body simply returns; in that case no
        // step may have run.
        EXPECT_EQ(hostpc::test::RunProgram(c.body), c.code);
        EXPECT_EQ(order, c.order);
    }
}

TEST_F(ProgramTest, EnvironmentAndArgumentsAreCutToFit) {
    hostpc::test::SetEnvironment("SYSTEM", "C:\\BBS\\");
    hostpc::test::SetArguments({"7", "C:\\STATS"});
    // Exactly big enough for the seven characters of the value and its terminating zero.
    char value[8];
    EXPECT_TRUE(pc::GetEnvironment("SYSTEM", value, sizeof value));
    EXPECT_STREQ(value, "C:\\BBS\\");
    // A size of 4 leaves room for three characters and the terminator. A cut value still counts as
    // found.
    EXPECT_TRUE(pc::GetEnvironment("SYSTEM", value, 4));
    EXPECT_STREQ(value, "C:\\");
    hostpc::test::UnsetEnvironment("SYSTEM");
    EXPECT_FALSE(pc::GetEnvironment("SYSTEM", value, sizeof value));
    EXPECT_FALSE(pc::GetEnvironment("PATH", value, sizeof value));  // the host's own is not seen

    EXPECT_EQ(pc::ArgumentCount(), 2);
    pc::GetArgument(1, value, sizeof value);
    EXPECT_STREQ(value, "7");
    pc::GetArgument(2, value, 5);
    EXPECT_STREQ(value, "C:\\S");
    // Arguments count from 1, so 3 is past the end. The buffer still holds the previous text, so
    // an empty result shows that it was written.
    pc::GetArgument(3, value, sizeof value);
    EXPECT_STREQ(value, "");
}

TEST_F(ProgramTest, HeapHandsOutAndTakesBackMemory) {
    const uint32_t total = pc::FreeHeapBytes();
    EXPECT_GT(total, 100000u);
    void* a = pc::AllocMemory(1000);
    void* b = pc::AllocMemory(4096);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // 5096 is the sum of both requests; "at most" leaves the heap room for rounding or bookkeeping
    // of its own.
    EXPECT_LE(pc::FreeHeapBytes(), total - 5096);
    std::memset(a, 0xAA, 1000);
    std::memset(b, 0xBB, 4096);
    EXPECT_EQ(static_cast<uint8_t*>(a)[999], 0xAA);  // the blocks do not overlap
    pc::FreeMemory(a, 1000);
    pc::FreeMemory(b, 4096);
    EXPECT_EQ(pc::FreeHeapBytes(), total);
    pc::FreeMemory(b, 4096);  // a second free changes nothing
    EXPECT_EQ(pc::FreeHeapBytes(), total);

    std::vector<void*> blocks;
    while (void* block = pc::AllocMemory(60000)) blocks.push_back(block);
    EXPECT_FALSE(blocks.empty());
    EXPECT_LT(pc::FreeHeapBytes(), 60000u);  // nil only when it really does not fit
    // The heap is told each block's size again on release, so it must match the size asked for.
    for (void* block : blocks) pc::FreeMemory(block, 60000);
    EXPECT_EQ(pc::FreeHeapBytes(), total);
}

TEST_F(ProgramTest, ConsoleTranscriptKeepsTheBytesAsWritten) {
    // The cast keeps 0xFE a byte value where char is signed. In the literal, the space after \xFE
    // also ends the hex escape.
    for (char c : std::string("Usage\r\n\xFE x")) pc::ConsoleWriteChar(static_cast<uint8_t>(c));
    EXPECT_EQ(hostpc::test::ConsoleTranscript(), "Usage\r\n\xFE x");
}

TEST(GlyphTest, Cp437ShowsAsUnicode) {
    hostpc::test::ResetMachine();
    const struct {
        uint8_t ch;
        const char* utf8;
    } cases[] = {
        {0xB0, "\u2591"},  // light shade
        {0xDB, "\u2588"},  // full block
        {0x1B, "\u2190"},  // ESC: leftwards arrow
        {0x07, "\u2022"},  // BEL: bullet
        {0xFE, "\u25A0"},  // black square
        {0x00, " "},
        {'A', "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.ch));
        // A cell holds the attribute in its high byte and the character in its low byte; offset 0
        // is the top left corner.
        pc::StoreVideoCell(0xB800, 0, static_cast<uint16_t>(0x0700 | c.ch));
        // Rows count from 1. The prefix is cut by bytes, since a glyph may take three in UTF-8
        // while 'A' takes one.
        EXPECT_EQ(hostpc::test::ScreenRowUtf8(1).substr(0, std::string(c.utf8).size()), c.utf8);
    }
}

// Splits at line feeds and drops them; a carriage return would stay in the line. A file that
// cannot be opened gives no lines, which the caller's count check catches.
std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string all = s.str();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(all.substr(start, nl - start));
    EXPECT_EQ(start, all.size()) << "text after the last line feed";
    return lines;
}

size_t CodePoints(const std::string& utf8) {
    size_t n = 0;
    // Continuation bytes have the form 10xxxxxx and are skipped. E2 96 91 (light shade) therefore
    // counts once, for its lead byte.
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

TEST_F(ProgramTest, ScreenDumpAtExit) {
    // The process id keeps test runs going on side by side out of each other's files.
    std::string path = "/tmp/hostpc-dump-" + std::to_string(getpid());
    hostpc::test::SetScreenDumpPath(path);
    const uint8_t row3[] = {0xB0, 0xDB, 0x1B, 'o', 'k'};
    // A row is 80 cells of two bytes, so these land in the third row at offsets 320 to 328.
    for (int i = 0; i < 5; ++i)
        pc::StoreVideoCell(0xB800, static_cast<uint16_t>(2 * 160 + i * 2), static_cast<uint16_t>(0x1E00 | row3[i]));
    // 3840 + 158 = 3998, the last cell of the 4000-byte screen.
    pc::StoreVideoCell(0xB800, 24 * 160 + 79 * 2, 0x8F00 | 'Z');  // bottom-right, blinking white
    EXPECT_EQ(hostpc::test::RunProgram([] { pc::ExitProgram(0); }), 0);

    std::vector<std::string> text = Lines(path), attributes = Lines(path + ".attr");
    ASSERT_EQ(text.size(), 25u);
    ASSERT_EQ(attributes.size(), 25u);
    for (size_t i = 0; i < 25; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(CodePoints(text[i]), 80u);
        // Two hex digits per cell, whatever the glyph's length in the text file.
        EXPECT_EQ(attributes[i].size(), 160u);
    }
    // Three glyphs of three bytes and two letters make 11 bytes.
    EXPECT_EQ(text[2].substr(0, 11), "\u2591\u2588\u2190ok");
    EXPECT_EQ(text[0], std::string(80, ' '));
    EXPECT_EQ(text[24].back(), 'Z');
    // The sixth cell was never stored to and shows the attribute 07 of the reset screen.
    EXPECT_EQ(attributes[2].substr(0, 12), "1e1e1e1e1e07");
    // Digit 156 starts column 79, so this covers the last two cells.
    EXPECT_EQ(attributes[24].substr(156), "078f");
    unlink(path.c_str());
    unlink((path + ".attr").c_str());
}

TEST(SettingsTest, ReadFromTheEnvironment) {
    using hostpc::Adapter;
    using hostpc::ScreenMode;
    struct Var {
        const char* name;
        const char* value;
    };
    // Static, so that the lambda can read it without a capture; each assignment below swaps the
    // whole environment.
    static std::vector<Var> vars;
    auto lookup = [](const char* name) -> const char* {
        for (const Var& v : vars)
            if (std::string(v.name) == name) return v.value;
        return nullptr;
    };
    std::string problems;

    vars = {};
    hostpc::Settings s = hostpc::ReadSettings(lookup, true, problems);
    EXPECT_EQ(s.screen, ScreenMode::Tty);  // a terminal on standard output
    EXPECT_EQ(s.driveC, "/");
    EXPECT_EQ(s.video, Adapter::Vga);
    EXPECT_FALSE(s.virtualClock);
    // Only the terminal flag differs from the call above, and it alone decides the default screen.
    EXPECT_EQ(hostpc::ReadSettings(lookup, false, problems).screen, ScreenMode::None);
    EXPECT_EQ(problems, "");

    vars = {{"HOSTPC_SCREEN", "none"},      {"HOSTPC_SCREEN_DUMP", "/tmp/s"}, {"HOSTPC_DRIVE_C", "/srv/dos"},
            {"HOSTPC_VIDEO", "MDA"},        {"HOSTPC_CLOCK", "virtual"},      {"HOSTPC_TICKS", "1573039"},
            {"HOSTPC_MODEL", "f8"},         {"HOSTPC_SUBMODEL", "04"},        {"HOSTPC_DISK_FREE", "100"}};
    s = hostpc::ReadSettings(lookup, true, problems);
    EXPECT_EQ(s.screen, ScreenMode::None);
    EXPECT_EQ(s.screenDump, "/tmp/s");
    EXPECT_EQ(s.driveC, "/srv/dos");
    EXPECT_EQ(s.video, Adapter::Mda);
    EXPECT_TRUE(s.virtualClock);
    EXPECT_TRUE(s.ticksGiven);
    EXPECT_EQ(s.ticks, 1573039u);
    // Model and submodel are read as hexadecimal without a prefix, in either case of letter for
    // the model here: "f8" and "1FF" below are both parsed so.
    EXPECT_EQ(s.modelByte, 0xF8);
    EXPECT_EQ(s.submodel, 0x04);
    EXPECT_EQ(s.diskFree, 100);
    EXPECT_EQ(problems, "");

    // Each value is just outside what is accepted: 1573039 ticks passed above and 1573040 must
    // not, and 1FF does not fit a byte.
    const Var bad[] = {{"HOSTPC_SCREEN", "vt100"}, {"HOSTPC_VIDEO", "hercules"}, {"HOSTPC_CLOCK", "fast"},
                       {"HOSTPC_TICKS", "1573040"}, {"HOSTPC_MODEL", "1FF"},     {"HOSTPC_TICKS", "-1"}};
    for (const Var& v : bad) {
        SCOPED_TRACE(v.name);
        vars = {v};
        // Without clearing, the second HOSTPC_TICKS case could pass on the message left by the
        // first.
        problems.clear();
        s = hostpc::ReadSettings(lookup, false, problems);
        EXPECT_NE(problems.find(v.name), std::string::npos);
        EXPECT_EQ(s.screen, ScreenMode::None);
        EXPECT_EQ(s.video, Adapter::Vga);
        EXPECT_FALSE(s.virtualClock);
        EXPECT_FALSE(s.ticksGiven);
        EXPECT_EQ(s.modelByte, 0xFC);
    }
}

}  // namespace
