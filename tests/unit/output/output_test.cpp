// The output pipeline in local mode: the capture file stands in for the
// caller's line, video memory and the console for the local screen.
#include "kit/output/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "output_fixture.h"

namespace {

using namespace output_test;
using hostpc::test::CellAttribute;
using hostpc::test::CellChar;

class PipelineTest : public OutputFixture {};

TEST_F(PipelineTest, SendRemoteInLocalModeCapturesTheTextUnchanged) {
    StartCapture();
    SendRemote(MakeText("one\bBS\r\n"));
    SendRemote(MakeText(""));
    SendRemote(MakeText("two"));
    EXPECT_EQ(Captured(), "one\bBS\r\ntwo");  // one BS byte, no line end added

    // Only the flag changes here, so the repeated expectation shows that clearing it is enough to
    // stop the capture: a single further byte would fail the comparison.
    door.doorInfo.captureOn() = 0;
    SendRemote(MakeText("not captured"));
    EXPECT_EQ(Captured(), "one\bBS\r\ntwo");
}

// A cell expected to hold 'Z' is one the call must leave alone, because the test puts a 'Z' marker
// there first. The start and end positions are those of the tracked cursor, while lineFeeds counts
// the rows the console's separate cursor moves.
struct DirectCase {
    const char* name;
    std::string text;
    uint8_t startRow, startColumn;
    std::vector<std::pair<std::pair<uint8_t, uint8_t>, uint8_t>> cells;  // (row, column) -> char
    uint8_t endColumn, endRow;
    uint8_t lineFeeds;  // on the console
};

// Two cursors are in play: text lands at door.cursorY and door.cursorX, while the console's own
// cursor moves by line feeds, one for a wrap past column 80 and one for a move past row 25. "W" at
// row 25, column 80 does both, so it costs two line feeds and leaves the tracked cursor at row 25,
// column 1.
TEST_F(PipelineTest, PutDirectTextTracksItsCursor) {
    const DirectCase cases[] = {
        {"letters, CR, LF", "AB\r\nC", 10, 5, {{{10, 5}, 'A'}, {{10, 6}, 'B'}, {{11, 1}, 'C'}}, 2, 11, 0},
        // As on the caller's terminal: an LF that follows no CR moves down
        // a row, in its column; the second LF of CR LF LF too.
        {"LF alone moves down a row", "\n", 10, 5, {{{10, 5}, 'Z'}}, 5, 11, 0},
        {"CR LF LF moves down two rows", "\r\n\nC", 10, 5, {{{10, 5}, 'Z'}, {{12, 1}, 'C'}}, 2, 12, 0},
        {"wrap after column 80", "XY", 10, 80, {{{10, 80}, 'X'}, {{11, 1}, 'Y'}}, 2, 11, 1},
        {"CR on the bottom row", "\r", 25, 7, {}, 1, 25, 1},
        {"column 80 of the bottom row", "W", 25, 80, {{{25, 80}, 'W'}}, 1, 25, 2},
        {"BS blanks the cell to the left", "\b", 10, 5, {{{10, 4}, ' '}, {{10, 5}, 'Z'}}, 4, 10, 0},
        {"BS at column 1 stays on the row", "\b", 10, 1, {{{10, 1}, ' '}, {{9, 80}, 'Z'}}, 1, 10, 0},
        {"BS at column 1 of row 1", "\b", 1, 1, {{{1, 1}, ' '}, {{1, 2}, 'Z'}}, 1, 1, 0},
        {"control bytes as glyphs", "\x1b\x07\x0c", 3, 1, {{{3, 1}, 0x1B}, {{3, 2}, 0x07}, {{3, 3}, 0x0C}}, 4, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        StartCapture();
        // Markers around the start show what was and was not written.
        PutMarker(9, 80);
        // The markers sit next to the starting points. A BS at column 1 that ran back to the row
        // above would blank (9, 80); one at column 5 must blank column 4 and spare column 5.
        PutMarker(10, 4);
        PutMarker(10, 5);
        PutMarker(1, 2);
        PutMarker(1, 1);
        // Set once the markers are down, so that the cells the call writes can be checked for the
        // console's current attribute.
        pc::ConsoleSetTextAttribute(0x1E);
        // Row 12 also leaves room for the two line feeds of the longest case, which then show as
        // rows moved and not as a scroll.
        pc::ConsoleGotoXY(1, 12);  // the console's own cursor, away from the bottom
        door.cursorY = c.startRow;
        door.cursorX = c.startColumn;

        // A CR moves to column 1 of the next row by itself, and an LF right after it adds nothing.
        // That is why "\r\n\nC" from row 10 puts the C on row 12 and not on row 13.
        PutDirectText(MakeText(c.text));

        EXPECT_EQ(Captured(), c.text);
        for (const auto& [at, ch] : c.cells) {
            EXPECT_EQ(CellChar(at.first, at.second), ch) << int(at.first) << "," << int(at.second);
            // A surviving marker was written by the test, so its attribute says nothing about the
            // call.
            if (ch != 'Z') {
                EXPECT_EQ(CellAttribute(at.first, at.second), 0x1E);
            }
        }
        EXPECT_EQ(door.cursorX, c.endColumn);
        EXPECT_EQ(door.cursorY, c.endRow);
        EXPECT_EQ(pc::ConsoleWhereY(), 12 + c.lineFeeds);
        EXPECT_EQ(pc::ConsoleWhereX(), 1);
    }
}

// The tracked cursor must stay on row 25 while the screen moves: the wrap from column 80 and the
// step past the last row scroll once each, which takes the marker from row 3 to row 1.
TEST_F(PipelineTest, PutDirectTextScrollsTheConsoleAtTheBottom) {
    // The console cursor on the window's last row: each line feed scrolls.
    PutMarker(3, 1, 'M');
    pc::ConsoleGotoXY(1, 25);
    door.cursorY = 25;
    door.cursorX = 80;
    PutDirectText(MakeText("W"));  // two line feeds: the marker moves up two rows
    EXPECT_EQ(CellChar(1, 1), 'M');
    EXPECT_EQ(CellChar(3, 1), ' ');
    EXPECT_EQ(door.cursorY, 25);
    EXPECT_EQ(door.cursorX, 1);
}

// The bytes sent follow the count, but the local cursor stops at column 1. Three erasures from
// column 2 still send nine bytes, though one character is all there is to blank.
TEST_F(PipelineTest, EraseCharsErasesOnBothScreens) {
    const struct {
        uint8_t startColumn;
        uint8_t count;
        uint8_t endColumn;
    } cases[] = {{10, 3, 7}, {10, 0, 10}, {2, 3, 1}, {1, 1, 1}};
    for (const auto& c : cases) {
        // Packs both inputs into one number for the failure message: column 10 and count 3 give
        // 1003.
        SCOPED_TRACE(int(c.startColumn) * 100 + c.count);
        Restart();
        StartCapture();
        for (uint8_t column = 1; column < c.startColumn; ++column) pc::ConsoleWriteChar('a');
        ASSERT_EQ(pc::ConsoleWhereX(), c.startColumn);
        // The console is on row 1, so a 17 that survives shows that the call updates the tracked
        // column and leaves the tracked row alone.
        door.cursorY = 17;

        EraseChars(c.count);

        std::string erase;
        for (int i = 0; i < c.count; ++i) erase += "\b \b";
        EXPECT_EQ(Captured(), erase);  // three bytes each in the capture file
        EXPECT_EQ(pc::ConsoleWhereX(), c.endColumn);
        EXPECT_EQ(door.cursorX, c.endColumn);
        EXPECT_EQ(door.cursorY, 17);
        for (uint8_t column = 1; column < c.startColumn; ++column)
            EXPECT_EQ(CellChar(1, column), column < c.endColumn ? 'a' : ' ') << int(column);
    }
}

// Console positions count from the top of the window, the tracked cursor from the top of the
// screen. With the status bar the window starts at row 3, so row 5 of the window is tracked as row
// 7.
TEST_F(PipelineTest, PutTextTakesTheTrackedCursorFromTheConsole) {
    const struct {
        const char* text;
        bool statusBar;
        uint8_t x, y;
    } cases[] = {
        {"\x1b[5;10H", false, 10, 5},
        {"\x1b[5;10H", true, 10, 7},
        {"abc", false, 4, 1},
        {"abc", true, 4, 3},
        {"ab\r\ncd\r\n", false, 1, 3},
    };
    for (const auto& c : cases) {
        // Adding the comparison to the pointer skips a leading ESC, which keeps the control byte
        // out of the trace text.
        SCOPED_TRACE(std::string(c.text + (c.text[0] == 0x1b)) + (c.statusBar ? " bar" : ""));
        Restart();
        StartCapture();
        door.doorInfo.statusBarOn() = c.statusBar ? 1 : 0;
        pc::ConsoleSetWindow(1, c.statusBar ? 3 : 1, 80, 25);
        // No case ends at these values, so a cursor that was not taken from the console shows up.
        door.cursorX = 50;
        door.cursorY = 20;
        PutText(c.text);
        EXPECT_EQ(Captured(), c.text);
        EXPECT_EQ(door.cursorX, c.x);
        EXPECT_EQ(door.cursorY, c.y);
    }
}

// The parser has to keep its half-read numbers between calls: "1" and "2" join to row 12, "4" and
// "0" to column 40. The x written there moves the cursor on to column 41.
TEST_F(PipelineTest, PutTextContinuesASequenceSplitAcrossTexts) {
    PutText("\x1b[1");
    PutText("2;4");
    PutText("0Hx");
    EXPECT_EQ(CellChar(12, 40), 'x');
    EXPECT_EQ(door.cursorX, 41);
    EXPECT_EQ(door.cursorY, 12);
}

// A Text holds 255 characters at most. 253 leave room for both CR and LF, 254 for the CR alone,
// and 255 for neither.
TEST_F(PipelineTest, PutLineAppendsCrLfCutAt255) {
    const struct {
        size_t length;
        std::string ending;
    } cases[] = {{2, "\r\n"}, {253, "\r\n"}, {254, "\r"}, {255, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        Restart();
        StartCapture();
        const std::string text(c.length, 'q');
        PutLine(MakeText(text));
        EXPECT_EQ(Captured(), text + c.ending);
    }
    Restart();
    PutLine("hi");
    EXPECT_EQ(door.cursorX, 1);
    EXPECT_EQ(door.cursorY, 2);
    EXPECT_EQ(ScreenText(1, 1, 3), "hi ");
}

struct WrapCase {
    const char* name;
    std::string line;
    bool carried;
    std::string after;
};

// A line under 80 characters is left as it is. From 80 on, the part after the last blank is
// carried, and the line becomes empty if that part is empty, is too long or has no blank before
// it. For 69 letters, a blank and ten letters, ten are erased and carried.
TEST_F(PipelineTest, WrapWordCarriesTheLastWord) {
    const WrapCase cases[] = {
        {"last blank at 70", std::string(69, 'a') + " " + "bcdefghijk", true, "bcdefghijk"},
        {"last blank at 79", std::string(78, 'a') + " z", true, "z"},
        {"blank at 1 only", " " + std::string(79, 'b'), true, std::string(79, 'b')},
        {"ends in a blank", std::string(40, 'a') + " " + std::string(38, 'a') + " ", false, ""},
        {"no blank", std::string(80, 'x'), false, ""},
        {"79 characters", std::string(39, 'a') + " " + std::string(39, 'a'), false,
         std::string(39, 'a') + " " + std::string(39, 'a')},
        {"empty", "", false, ""},
        // Longer lines than the chat makes: the result stays within 80.
        {"110 characters", std::string(99, 'a') + " " + std::string(10, 'b'), true, std::string(10, 'b')},
        {"255 characters", std::string(253, 'a') + " q", true, "q"},
        {"last word over 80", "a " + std::string(150, 'b'), false, ""},
        {"200 without a blank", std::string(200, 'x'), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        StartCapture();
        pc::ConsoleGotoXY(80, 10);  // the chat has shown all but the last character
        Text line = MakeText(c.line);

        EXPECT_EQ(WrapWord(line), c.carried);

        EXPECT_EQ(Str(line), c.after);
        EXPECT_LE(line.length, 80);
        const size_t erasures = c.carried ? c.after.size() : 0;
        std::string expected;
        for (size_t i = 0; i < erasures; ++i) expected += "\b \b";
        EXPECT_EQ(Captured(), expected);
        // One carried letter takes the cursor from column 80 to 79, and 79 letters take it to
        // column 1, where it has to stop.
        EXPECT_EQ(pc::ConsoleWhereX(), static_cast<uint8_t>(std::max<int>(1, 80 - static_cast<int>(erasures))));
    }
}

// BIOS cursor position of page 0 (service 03h), 1-based.
std::pair<uint8_t, uint8_t> BiosCursor() {
    pc::BiosRegisters r;
    r.setAh(0x03);
    r.setBh(0);
    pc::CallBios(0x10, r);
    // The service returns the row in DH and the column in DL, both counted from 0: DX = 184Fh
    // means column 80, row 25.
    return {static_cast<uint8_t>((r.dx & 0xFF) + 1), static_cast<uint8_t>((r.dx >> 8) + 1)};
}

TEST_F(PipelineTest, CursorCallsGoToTheBios) {
    HideCursor();
    // Has to stop the test on failure, because back() on an empty list is undefined.
    ASSERT_FALSE(hostpc::test::CursorShapeCalls().empty());
    // Bit 5 of the start scan line is what switches the cursor off; the end line does not matter
    // then.
    EXPECT_EQ(hostpc::test::CursorShapeCalls().back(), std::make_pair(uint8_t{0x20}, uint8_t{0}));
    ShowCursor();
    EXPECT_EQ(hostpc::test::CursorShapeCalls().back(), std::make_pair(uint8_t{6}, uint8_t{7}));
    // The column comes first, then the row, and BiosCursor returns its pair in the same order.
    PlaceCursor(10, 5);
    EXPECT_EQ(BiosCursor(), std::make_pair(uint8_t{10}, uint8_t{5}));
    PlaceCursor(80, 25);
    EXPECT_EQ(BiosCursor(), std::make_pair(uint8_t{80}, uint8_t{25}));
}

}  // namespace
