// Colour codes, tokens and the pause prompt, in local mode: the capture file
// shows what goes to the caller, video memory what the sysop sees.
#include "kit/output/colour_codes.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/output/output.h"
#include "output_fixture.h"
#include "platform/host/keyboard.h"

namespace {

using namespace output_test;
using hostpc::test::CellChar;

#define ESC "\x1b"

struct ColourCase {
    const char* name;
    const char* mode;
    const char* lastBackground;  // before
    uint8_t startAttr;
    std::string text;
    std::string sent;
    std::string shown;  // screen row 1 from column 1
    uint8_t endAttr;
    uint8_t shownCount;
    const char* endBackground;
};

const ColourCase kCases[] = {
    {"plain mode drops the code", "ASC", "", 0x07, "@X1Eword", "word", "word", 0x07, 4, ""},
    {"only exactly ANS is ANSI", "ans", "", 0x07, "@X1Eword", "word", "word", 0x07, 4, ""},
    {"first code sends its background", "ANS", "", 0x07, "@X1E", ESC "[0;34;44m" ESC "[1;33m", "", 0x1E, 0, " "},
    {"bright foreground resends the background", "ANS", "", 0x07, "@X1E@X1E",
     ESC "[0;34;44m" ESC "[1;33m" ESC "[0;34;44m" ESC "[1;33m", "", 0x1E, 0, " "},
    {"same background sent once", "ANS", "", 0x07, "@X16@X13", ESC "[0;34;44m" ESC "[33m" ESC "[36m", "", 0x13, 0,
     "1"},
    {"lower-case x", "ANS", "", 0x4F, "@x07", ESC "[0m" ESC "[37m", "", 0x07, 0, "0"},
    {"lower-case foreground sends no foreground", "ANS", "", 0x4F, "@X0e", ESC "[0m", "", 0x0F, 0, "0"},
    {"background 9 is no background", "ANS", "", 0x07, "@X99", ESC "[1;34m", "", 0x09, 0, ""},
    {"foreground 8 keeps lastBackground", "ANS", "2", 0x27, "@X28", ESC "[1;30m", "", 0x28, 0, "2"},
    {"white foreground", "ANS", "", 0x07, "@X4F", ESC "[0;34;41m" ESC "[0;1m", "", 0x4F, 0, " "},
    {"foreground clears blink", "ANS", "0", 0x87, "@X07", ESC "[37m", "", 0x07, 0, "0"},
    {"background out of range keeps lastBackground", "ANS", "3", 0x30, "@X93", ESC "[36m", "", 0x33, 0, "3"},
    {"invalid foreground consumes the code", "ANS", "", 0x07, "@X0?ab", ESC "[0m" "ab", "ab", 0x07, 2, "0"},
    {"background after a mode switch", "ANS", "1", 0x17, "@X12", ESC "[32m", "", 0x12, 0, "1"},
    {"code cut short at the end", "ANS", "", 0x07, "ab@X1", "ab", "ab", 0x07, 2, ""},
    {"code cut short after X", "ANS", "", 0x07, "ab@x", "ab", "ab", 0x07, 2, ""},
    {"@ in the last position", "ANS", "", 0x07, "end@", "end@", "end@", 0x07, 4, ""},
    {"two @ form a token", "ASC", "", 0x07, "@@x", "@@x", "@@x", 0x07, 3, ""},
    {"word token upper-cased with its blank", "ASC", "", 0x07, "say @hello world", "say @HELLO world",
     "say @HELLO world", 0x07, 16, ""},
    {"token to the end of the text", "ASC", "", 0x07, "@abc", "@ABC", "@ABC", 0x07, 4, ""},
    {"token cut at :A", "ASC", "", 0x07, "@name:a20@!", "@NAME@!", "@NAME@!", 0x07, 7, ""},
    {"token cut at the first colon", "ASC", "", 0x07, "@U:X:B9@", "@U@", "@U@", 0x07, 3, ""},
    {"other colons stay", "ASC", "", 0x07, "@T:C1@", "@T:C1@", "@T:C1@", 0x07, 6, ""},
};

#undef ESC

class ColourCodesTest : public OutputFixture {};

TEST_F(ColourCodesTest, Codes) {
    // The switch that makes the local ANSI interpreter ignore colour
    // sequences never stops a colour code: every case comes out the same.
    for (const uint8_t localNoColour : {0, 1})
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(localNoColour ? "localNoColour set" : "localNoColour clear");
        Restart();
        door.nodeConfig.setLocalNoColour(localNoColour);
        StartCapture();
        door.graphicsMode = c.mode;
        door.lastBackground = c.lastBackground;
        pc::ConsoleSetTextAttribute(c.startAttr);

        PutColourText(MakeText(c.text));

        EXPECT_EQ(Captured(), c.sent);
        EXPECT_EQ(ScreenText(1, 1, c.shown.size() + 1), c.shown + " ");
        EXPECT_EQ(pc::ConsoleTextAttribute(), c.endAttr);
        EXPECT_EQ(door.shownCount, c.shownCount);
        EXPECT_EQ(Str(door.lastBackground), c.endBackground);
        EXPECT_EQ(door.cursorX, 1 + c.shown.size());
        EXPECT_EQ(door.cursorY, 1);
    }
}

TEST_F(ColourCodesTest, VisibleTextTakesTheLocalAttribute) {
    PutColourText("@X1Ea@X4Fb");
    EXPECT_EQ(hostpc::test::CellAttribute(1, 1), 0x1E);
    EXPECT_EQ(hostpc::test::CellAttribute(1, 2), 0x4F);
}

TEST_F(ColourCodesTest, ClearScreenToken) {
    const struct {
        const char* mode;
        const char* text;
        bool statusBar;
        std::string sent;
        std::string shown;  // from the top-left of the window after the clear
        uint8_t shownCount;
    } cases[] = {
        {"ASC", "@CLS@", false, "\x1b[2J", "", 0},
        {"ANS", "@cls@", false, "\x1b[2J", "", 0},
        {"ASC", "@CLS@X07", false, "\x1b[2JX07", "X07", 3},  // the closing @ opens no code
        {"ANS", "@CLS@", true, "\x1b[2J", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.statusBar ? " bar" : ""));
        Restart();
        StartCapture();
        door.graphicsMode = c.mode;
        door.doorInfo.statusBarOn() = c.statusBar ? 1 : 0;
        const uint8_t top = c.statusBar ? 3 : 1;
        pc::ConsoleSetWindow(1, top, 80, 25);
        PutMarker(1, 40);   // inside the status bar when it is shown
        PutMarker(20, 40);
        door.cursorX = 30;
        door.cursorY = 15;

        PutColourText(c.text);

        EXPECT_EQ(Captured(), c.sent);
        EXPECT_EQ(CellChar(20, 40), ' ');
        EXPECT_EQ(CellChar(1, 40) == 'Z', c.statusBar);
        EXPECT_EQ(ScreenText(top, 1, c.shown.size() + 1), c.shown + " ");
        EXPECT_EQ(door.cursorX, 1 + c.shown.size());
        EXPECT_EQ(door.cursorY, top);
        EXPECT_EQ(door.shownCount, c.shownCount);
    }
}

// BIOS cursor position of page 0 (service 03h), 1-based column and row.
std::pair<uint8_t, uint8_t> BiosCursor() {
    pc::BiosRegisters r;
    r.setAh(0x03);
    pc::CallBios(0x10, r);
    return {static_cast<uint8_t>((r.dx & 0xFF) + 1), static_cast<uint8_t>((r.dx >> 8) + 1)};
}

TEST_F(ColourCodesTest, EndsWithTheCursorShownAtTheTrackedCursor) {
    door.cursorX = 10;
    door.cursorY = 5;
    PutColourText("@X07hello");
    const auto calls = hostpc::test::CursorShapeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::make_pair(uint8_t{0x20}, uint8_t{0}));  // hidden while drawing
    EXPECT_EQ(calls[1], std::make_pair(uint8_t{6}, uint8_t{7}));
    EXPECT_EQ(BiosCursor(), std::make_pair(uint8_t{15}, uint8_t{5}));
}

TEST_F(ColourCodesTest, PutColourLineAppendsCrLfCutAt255) {
    StartCapture();
    door.graphicsMode = "ASC";
    PutColourLine(MakeText(std::string(254, 'q')));
    EXPECT_EQ(Captured(), std::string(254, 'q') + "\r");
    PutColourLine("ok");
    EXPECT_EQ(Captured(), std::string(254, 'q') + "\r" + "ok\r\n");
}

const char* const kPromptAnsi =
    "\x1b[0m\x1b[32m(\x1b[33mPause\x1b[32m)\x1b[34m...\x1b[32mSpace to Resume\x1b[33m:\x1b[37m ";
const char* const kPromptPlain = "(Pause)...Space to Resume: ";

// The input poll supervises the caller's time while the prompt waits: give
// the session an hour so that it runs on.
void GiveTheCallerTime() {
    door.doorInfo.setTimeLeftSecs(3600);
    door.sessionStartTicks = pc::BiosTicks();
    door.lastKeyTicks = pc::BiosTicks();
    door.lastRefreshTicks = pc::BiosTicks();
}

std::string Erasures(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += "\b \b";
    return s;
}

TEST_F(ColourCodesTest, PausePromptWaitsForEnterOrSpaceAndErasesItself) {
    for (uint8_t endKey : {uint8_t{13}, uint8_t{' '}}) {
        SCOPED_TRACE(int(endKey));
        Restart();
        StartCapture();
        GiveTheCallerTime();
        hostpc::keyboard::PushKey('x');  // ignored
        hostpc::keyboard::PushKey(endKey);
        hostpc::keyboard::PushKey('y');  // stays for later

        PausePrompt();

        EXPECT_EQ(Captured(), std::string(kPromptAnsi) + Erasures(27));
        EXPECT_EQ(door.shownCount, 27);
        EXPECT_EQ(ScreenText(1, 1, 28), std::string(28, ' '));
        EXPECT_EQ(door.cursorX, 1);
        EXPECT_TRUE(pc::ConsoleKeyPressed());
        EXPECT_EQ(pc::ConsoleReadKey(), 'y');
    }
}

TEST_F(ColourCodesTest, PauseMarkInsideATextContinuesWhereThePromptBegan) {
    StartCapture();
    door.graphicsMode = "ASC";
    GiveTheCallerTime();
    hostpc::keyboard::PushKey(' ');
    PutColourText("ab\x01" "cd");
    EXPECT_EQ(Captured(), std::string("ab") + kPromptPlain + Erasures(27) + "cd");
    EXPECT_EQ(ScreenText(1, 1, 30), "abcd" + std::string(26, ' '));
    EXPECT_EQ(door.shownCount, 29);  // the prompt restarted the count
    EXPECT_EQ(door.cursorX, 5);
}

// Output while the prompt waits takes the prompt's place: the prompt is
// erased first, and nothing of that output is erased afterwards. Plain
// mode, so that the wire reads as text.
struct NestedCase {
    const char* name;
    std::function<void()> keys;  // what happens during the wait
    std::string afterPrompt;     // sent after the prompt and its erasure
    std::vector<std::string> rows;  // screen rows 1.. from column 1, right-trimmed
};

class NestedOutputDuringThePause : public ColourCodesTest, public testing::WithParamInterface<NestedCase> {};

std::string RowText(uint8_t row) {
    std::string s;
    for (uint8_t c = 1; c <= 80; ++c) s += static_cast<char>(hostpc::test::CellChar(row, c));
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

TEST_P(NestedOutputDuringThePause, TakesThePromptsPlace) {
    const NestedCase& c = GetParam();
    StartCapture();
    door.graphicsMode = "ASC";
    GiveTheCallerTime();
    c.keys();
    hostpc::keyboard::PushKey('y');  // left for later: the wait never needs it

    PutColourText("ab\x01" "cd");

    EXPECT_EQ(Captured(), "ab" + std::string(kPromptPlain) + Erasures(27) + c.afterPrompt + "cd");
    for (size_t r = 0; r < c.rows.size(); ++r) EXPECT_EQ(RowText(static_cast<uint8_t>(r + 1)), c.rows[r]) << "row " << r + 1;
    EXPECT_EQ(pc::ConsoleReadKey(), 'y');
}

const std::string kWarning = "\r\nWarning only 2 minutes left!!!\r\n\n";

INSTANTIATE_TEST_SUITE_P(
    Kinds, NestedOutputDuringThePause,
    testing::Values(
        NestedCase{"Macro",
                   [] {
                       door.nodeConfig.setMacro(1, "hello");
                       hostpc::keyboard::PushExtendedKey(84);  // Shift-F1 ends the wait
                   },
                   "hello", {"abhellocd"}},
        // The warning does not end the wait: the prompt comes back below it.
        NestedCase{"TwoMinuteWarning",
                   [] {
                       door.doorInfo.setTimeLeftSecs(100);  // warned at the first poll
                       hostpc::keyboard::PushKey('x');      // that poll's key, ignored
                       hostpc::keyboard::PushKey(' ');
                   },
                   kWarning + kPromptPlain + Erasures(27), {"ab", "Warning only 2 minutes left!!!", "", "cd"}},
        NestedCase{"Chat",
                   [] {
                       hostpc::keyboard::PushExtendedKey(59);  // F1
                       hostpc::keyboard::PushKey('h');
                       hostpc::keyboard::PushKey('i');
                       hostpc::keyboard::PushKey(27);  // ESC ends the chat and the wait
                   },
                   "\r\n\nThis is Sysop, How can I help you?\r\nhi\r\n\nEnding Chat.\r\n",
                   {"ab", "", "This is Sysop, How can I help you?", "hi", "", "Ending Chat.", "cd"}}),
    [](const testing::TestParamInfo<NestedCase>& info) { return std::string(info.param.name); });

}  // namespace
