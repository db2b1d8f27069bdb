// The local ANSI interpreter on the virtual PC's console.
#include "kit/output/ansi_interpreter.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "kit/lifecycle/door_state.h"
#include "kit/output/video_writer.h"
#include "platform/host/test_support.h"
#include "platform/platform.h"

namespace {

using hostpc::test::CellChar;

// A glyph that no case feeds in or expects, so a Z left on the screen can only be a cell that
// nothing has cleared or drawn over.
constexpr uint8_t kMarker = 'Z';

// One row of the table: the console state before the bytes are fed and the state expected after
// them. The start and end positions count from the window's top-left corner, so with the status
// bar on, row 1 here is row 3 of the screen.
struct AnsiCase {
    const char* name;
    std::string input;
    bool statusBar;
    uint8_t startX, startY;  // window-relative console cursor
    uint8_t startAttr;
    // Not compared when cleared is set: the row for a form feed followed by Q leaves this empty
    // although Q is drawn.
    std::string shown;       // drawn from the start position, followed by a blank cell
    uint8_t endX, endY;
    uint8_t endAttr;
    // Decides what is expected of both markers and of the tracked cursor in door, not only of the
    // screen.
    bool cleared;
    // Last and defaulted, so that only the rows about ignored colour need to name it.
    bool noColour = false;
};

// A literal of its own, because a hex escape takes every hex digit that follows it: written as one
// literal, the c, A and B of the third case would become part of the escape.
#define ESC "\x1b"

// Parameters act modulo 256 before any clamping: 300 is 44, so forward from column 10 ends at 54,
// while as a row it is cut to 25. The parameter buffer keeps ten characters: 1;31;44;5;7 has
// eleven, so the 7 is lost and the result is 0x9C, blinking bright red on blue. Reverse swaps the
// two three-bit colours, keeps blink and drops the bright bit: 0x1F becomes 0x71, and a second
// reverse gives 0x17.
const AnsiCase kCases[] = {
    // Plain text and rejected sequences.
    {"text", "AB", false, 1, 1, 0x07, "AB", 3, 1, 0x07, false},
    {"control bytes drawn as glyphs", "\x01\x1f", false, 1, 1, 0x07, "\x01\x1f", 3, 1, 0x07, false},
    {"ESC then not [ loses both", ESC "cAB", false, 1, 1, 0x07, "AB", 3, 1, 0x07, false},
    {"? ends the sequence", ESC "[?7h", false, 1, 1, 0x07, "7h", 3, 1, 0x07, false},
    {"ESC inside a sequence is lost", ESC "[1" ESC "[2J", false, 1, 1, 0x07, "[2J", 4, 1, 0x07, false},
    {"unsupported final L", ESC "[2L", false, 10, 5, 0x07, "", 10, 5, 0x07, false},
    {"unsupported final n", ESC "[6n", false, 10, 5, 0x07, "", 10, 5, 0x07, false},
    {"blank ends the sequence and is dropped", ESC "[1 X", false, 1, 1, 0x07, "X", 2, 1, 0x07, false},

    // Cursor position.
    {"H homes", ESC "[H", false, 10, 5, 0x07, "", 1, 1, 0x07, false},
    {"0;0 H homes", ESC "[0;0H", false, 10, 5, 0x07, "", 1, 1, 0x07, false},
    {"row only", ESC "[5H", false, 10, 9, 0x07, "", 1, 5, 0x07, false},
    {"column only", ESC "[;7H", false, 10, 5, 0x07, "", 7, 1, 0x07, false},
    {"f like H", ESC "[12;34f", false, 1, 1, 0x07, "", 34, 12, 0x07, false},
    {"clamped to 25,80", ESC "[40;90H", false, 1, 1, 0x07, "", 80, 25, 0x07, false},
    {"row 25 outside the 23-row window", ESC "[40;90H", true, 10, 5, 0x07, "", 10, 5, 0x07, false},
    {"row 23 inside the 23-row window", ESC "[23;2H", true, 10, 5, 0x07, "", 2, 23, 0x07, false},
    {"300 acts as 44", ESC "[300;1H", false, 1, 1, 0x07, "", 1, 25, 0x07, false},
    {"256 acts as 0", ESC "[256;256H", false, 10, 5, 0x07, "", 1, 1, 0x07, false},

    // Movements.
    {"up", ESC "[A", false, 10, 5, 0x07, "", 10, 4, 0x07, false},
    {"up 0 is 1", ESC "[0A", false, 10, 5, 0x07, "", 10, 4, 0x07, false},
    {"up stops at 1", ESC "[9A", false, 10, 5, 0x07, "", 10, 1, 0x07, false},
    {"up from row 1", ESC "[A", false, 10, 1, 0x07, "", 10, 1, 0x07, false},
    {"down", ESC "[3B", false, 10, 5, 0x07, "", 10, 8, 0x07, false},
    {"down stops at 25", ESC "[9B", false, 10, 22, 0x07, "", 10, 25, 0x07, false},
    {"down below a 23-row window stays", ESC "[B", true, 10, 23, 0x07, "", 10, 23, 0x07, false},
    {"forward stops at 80", ESC "[99C", false, 10, 5, 0x07, "", 80, 5, 0x07, false},
    {"forward 300 is 44", ESC "[300C", false, 10, 5, 0x07, "", 54, 5, 0x07, false},
    {"ten digits: 2^32+10 is 10", ESC "[4294967306C", false, 10, 5, 0x07, "", 20, 5, 0x07, false},
    {"eleventh digit dropped", ESC "[00000000011C", false, 10, 5, 0x07, "", 11, 5, 0x07, false},
    {"back", ESC "[2D", false, 10, 5, 0x07, "", 8, 5, 0x07, false},
    {"back stops at 1", ESC "[20D", false, 10, 5, 0x07, "", 1, 5, 0x07, false},
    {"back 10^10-1 is 255", ESC "[9999999999D", false, 80, 5, 0x07, "", 1, 5, 0x07, false},

    // Erase display.
    {"J alone", ESC "[J", false, 10, 5, 0x07, "", 10, 5, 0x07, false},
    {"0 J", ESC "[0J", false, 10, 5, 0x07, "", 10, 5, 0x07, false},
    {"1 J", ESC "[1J", false, 10, 5, 0x07, "", 10, 5, 0x07, false},
    {"258 J is not 2", ESC "[258J", false, 10, 5, 0x07, "", 10, 5, 0x07, false},
    {"2 J clears", ESC "[2J", false, 10, 5, 0x07, "", 1, 1, 0x07, true},
    {"2;2 J clears", ESC "[2;2J", false, 10, 5, 0x07, "", 1, 1, 0x07, true},
    {"1;2 J clears", ESC "[1;2J", false, 10, 5, 0x07, "", 1, 1, 0x07, true},
    {"2 J under the status bar", ESC "[2J", true, 10, 5, 0x07, "", 1, 1, 0x07, true},
    {"form feed clears", "\x0c", false, 10, 5, 0x07, "", 1, 1, 0x07, true},
    {"form feed under the status bar", "\x0c", true, 10, 5, 0x07, "", 1, 1, 0x07, true},
    {"form feed then text", "\x0cQ", false, 10, 5, 0x07, "", 2, 1, 0x07, true},

    // Graphic rendition.
    {"m alone keeps", ESC "[m", false, 1, 1, 0x1F, "", 1, 1, 0x1F, false},
    {"0 m resets", ESC "[0m", false, 1, 1, 0x1F, "", 1, 1, 0x07, false},
    {"left to right", ESC "[0;1;33;44m", false, 1, 1, 0x70, "", 1, 1, 0x1E, false},
    {"1;7 reverse", ESC "[1;7m", false, 1, 1, 0x1F, "", 1, 1, 0x71, false},
    {"7 again", ESC "[7m", false, 1, 1, 0x71, "", 1, 1, 0x17, false},
    {"reverse keeps blink", ESC "[5;7m", false, 1, 1, 0x1F, "", 1, 1, 0xF1, false},
    {"buffer holds ten characters", ESC "[1;31;44;5;7m", false, 1, 1, 0x07, "", 1, 1, 0x9C, false},
    {"287 acts as 31", ESC "[287m", false, 1, 1, 0x07, "", 1, 1, 0x04, false},
    {"foreground keeps the rest", ESC "[36m", false, 1, 1, 0xC9, "", 1, 1, 0xCB, false},
    {"background keeps the rest", ESC "[45m", false, 1, 1, 0x8E, "", 1, 1, 0xDE, false},
    {"unknown rendition ignored", ESC "[4;99m", false, 1, 1, 0x1F, "", 1, 1, 0x1F, false},
    {"colour ignored locally", ESC "[31mA", false, 1, 1, 0x07, "A", 2, 1, 0x07, false, true},
    // Only colour: the cursor and the clear still act.
    {"colour ignored, position kept", ESC "[1;31m" ESC "[12;34H", false, 1, 1, 0x07, "", 34, 12, 0x07, false, true},
    {"colour ignored, movement kept", ESC "[3B" ESC "[2D", false, 10, 5, 0x07, "", 8, 8, 0x07, false, true},
    {"colour ignored, clear kept", ESC "[2J", false, 10, 5, 0x07, "", 1, 1, 0x07, true, true},

    // Save and restore.
    {"restore before save stays", ESC "[u", false, 10, 5, 0x07, "", 10, 5, 0x07, false},
    {"save, draw, restore", ESC "[sABC" ESC "[u", false, 10, 5, 0x07, "ABC", 10, 5, 0x07, false},
    {"save, move, restore", ESC "[s" ESC "[20;70H" ESC "[u", false, 10, 5, 0x07, "", 10, 5, 0x07, false},
};

#undef ESC

// The interpreter keeps its state and collected parameters in the global door between bytes, so
// each case starts from a reset machine and door; otherwise an unfinished sequence could leak into
// the next case.
class AnsiInterpreterTest : public ::testing::TestWithParam<AnsiCase> {
protected:
    void SetUp() override {
        hostpc::test::ResetMachine();
        ResetDoorState();
        SelectVideoSegment();
        door.screenRows = 25;
    }
};

// Video memory at whole-screen (row, column), as the console left it.
void PutMarker(uint8_t row, uint8_t column) {
    // A row takes 160 bytes, two for each cell, with the attribute in the high byte and the
    // character in the low one. Row 25, column 80 gives 24 * 160 + 79 * 2 = 3998, the last cell of
    // the screen. The write ignores the console window, so it can reach the status bar.
    pc::StoreVideoCell(videoSegment, static_cast<uint16_t>((row - 1) * 160 + (column - 1) * 2), 0x0700 | kMarker);
}

TEST_P(AnsiInterpreterTest, Sequence) {
    const AnsiCase& c = GetParam();
    // With the bar shown the window covers screen rows 3 to 25, which makes 23 rows.
    const uint8_t top = c.statusBar ? 3 : 1;
    door.doorInfo.statusBarOn() = c.statusBar ? 1 : 0;
    door.nodeConfig.setLocalNoColour(c.noColour ? 1 : 0);
    // The window comes first because the clear and the cursor position below both apply to it.
    pc::ConsoleSetWindow(1, top, 80, 25);
    pc::ConsoleClearWindow();
    pc::ConsoleSetTextAttribute(c.startAttr);
    pc::ConsoleGotoXY(c.startX, c.startY);
    // A start position that does not fit the window stops the case here, instead of showing up
    // later as a wrong result of the interpreter.
    ASSERT_EQ(pc::ConsoleWhereX(), c.startX);
    ASSERT_EQ(pc::ConsoleWhereY(), c.startY);
    // The markers go in after the clear, which would blank them, and in column 80, out of reach of
    // the short texts the cases draw.
    PutMarker(1, 80);   // status-bar row: only a whole-screen clear reaches it
    PutMarker(25, 80);  // last window row
    // A position where no case starts or ends, so any write to the tracked cursor shows.
    door.cursorX = 40;
    door.cursorY = 12;

    for (char ch : c.input) AnsiPutChar(static_cast<uint8_t>(ch));

    // Rejected and cut-off sequences must also end at rest with no parameters left over, or the
    // next text would be read as part of them.
    EXPECT_EQ(door.ansiState, 0);
    EXPECT_TRUE(door.ansiParams.Empty());
    EXPECT_EQ(pc::ConsoleWhereX(), c.endX);
    EXPECT_EQ(pc::ConsoleWhereY(), c.endY);
    EXPECT_EQ(pc::ConsoleTextAttribute(), c.endAttr);
    EXPECT_EQ(CellChar(25, 80) == kMarker, !c.cleared);
    // The marker in row 1 goes only when the window itself starts there; a clear under the status
    // bar must leave it.
    EXPECT_EQ(CellChar(1, 80) == kMarker, !(c.cleared && !c.statusBar));
    EXPECT_EQ(door.cursorX, c.cleared ? 1 : 40);
    // The tracked row counts from the top of the screen, so after a clear under the bar it is 3
    // while the console reports row 1.
    EXPECT_EQ(door.cursorY, c.cleared ? top : 12);

    if (!c.cleared) {
        // The extra blank catches a character drawn too many; with an empty text it checks that
        // the start cell was left alone.
        const std::string expected = c.shown + " ";
        std::string actual;
        // Window rows become screen rows here: start row 5 under the bar is screen row 7. Columns
        // need no shift, as the window begins at column 1.
        for (size_t i = 0; i < expected.size(); ++i)
            actual += static_cast<char>(CellChar(static_cast<uint8_t>(c.startY + top - 1),
                                                 static_cast<uint8_t>(c.startX + i)));
        EXPECT_EQ(actual, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AnsiInterpreterTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AnsiCase>& info) {
                             // Test names may hold only letters, digits and underscores, so other
                             // characters become underscores. The index keeps names apart that
                             // would then be equal.
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name + "_" + std::to_string(info.index);
                         });

TEST(AnsiInterpreterLineTest, EraseLineClearsFromTheCursorWhateverTheParameter) {
    for (const char* sequence : {"\x1b[K", "\x1b[1K", "\x1b[2K"}) {
        // Skips the ESC, so that the trace prints readable text.
        SCOPED_TRACE(sequence + 1);
        hostpc::test::ResetMachine();
        ResetDoorState();
        SelectVideoSegment();
        pc::ConsoleClearWindow();
        // The full row shows where erasing starts, and the marker in row 6 shows that it stops at
        // the end of the line.
        for (uint8_t column = 1; column <= 80; ++column) PutMarker(5, column);
        PutMarker(6, 1);
        pc::ConsoleGotoXY(10, 5);
        for (const char* p = sequence; *p; ++p) AnsiPutChar(static_cast<uint8_t>(*p));
        // Columns 1 to 9 survive for all three parameters, even for 1 and 2, which in standard
        // ANSI also erase to the left of the cursor.
        for (uint8_t column = 1; column <= 80; ++column)
            EXPECT_EQ(CellChar(5, column), column < 10 ? kMarker : ' ') << int(column);
        EXPECT_EQ(CellChar(6, 1), kMarker);
        EXPECT_EQ(pc::ConsoleWhereX(), 10);
        EXPECT_EQ(pc::ConsoleWhereY(), 5);
    }
}

TEST(AnsiInterpreterSplitTest, SequenceSplitAcrossTextsAndParametersTakenInTurn) {
    hostpc::test::ResetMachine();
    ResetDoorState();
    SelectVideoSegment();
    // The std::string leaves out the terminating zero byte, which a loop over the bare literal
    // would feed to the interpreter too.
    for (char ch : std::string("\x1b[1")) AnsiPutChar(static_cast<uint8_t>(ch));
    // The sequence is still open between the texts. The digits join across the breaks into 12;34,
    // giving row 12 and column 34.
    EXPECT_EQ(door.ansiState, 2);
    for (char ch : std::string("2;3")) AnsiPutChar(static_cast<uint8_t>(ch));
    for (char ch : std::string("4H")) AnsiPutChar(static_cast<uint8_t>(ch));
    EXPECT_EQ(pc::ConsoleWhereX(), 34);
    EXPECT_EQ(pc::ConsoleWhereY(), 12);

    // AnsiNextParam on its own: numbers, empty parameters, and the end.
    door.ansiParams = ";12;;7";
    // A leading semicolon and two in a row each yield 0 for the empty place between them, and the
    // last number needs no semicolon after it.
    const uint16_t expected[] = {0, 12, 0, 7};
    for (uint16_t value : expected) EXPECT_EQ(AnsiNextParam(), value);
    EXPECT_TRUE(door.ansiParams.Empty());
    // An exhausted list gives 0 just like a written 0. Where the two differ, as for m alone and 0
    // m, only Empty() tells them apart.
    EXPECT_EQ(AnsiNextParam(), 0);
}

}  // namespace
