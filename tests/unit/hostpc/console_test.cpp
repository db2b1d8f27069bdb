// The console window model: corners, window-relative cursor, control bytes,
// wrap and scroll, over the video memory of the virtual PC.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/test_support.h"
#include "platform/platform.h"

namespace {

using hostpc::test::CellAttribute;
using hostpc::test::CellChar;

void Write(const std::string& text) {
    for (char c : text) pc::ConsoleWriteChar(static_cast<uint8_t>(c));
}

std::string Row(uint8_t row, uint8_t from, uint8_t count) {
    std::string s;
    for (uint8_t i = 0; i < count; ++i) s += static_cast<char>(CellChar(row, static_cast<uint8_t>(from + i)));
    return s;
}

// The hardware cursor, 1-based whole-screen, as the BIOS reports it.
std::pair<int, int> HardwareCursor() {
    pc::BiosRegisters r;
    r.setAh(0x03);
    pc::CallBios(0x10, r);
    return {(r.dx & 0xFF) + 1, (r.dx >> 8) + 1};
}

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override { hostpc::test::ResetMachine(); }
};

TEST_F(ConsoleTest, PowerOnIsWholeScreenAtHome) {
    uint8_t l, t, r, b;
    pc::ConsoleGetWindow(l, t, r, b);
    EXPECT_EQ(l, 1);
    EXPECT_EQ(t, 1);
    EXPECT_EQ(r, 80);
    EXPECT_EQ(b, 25);
    EXPECT_EQ(pc::ConsoleWhereX(), 1);
    EXPECT_EQ(pc::ConsoleWhereY(), 1);
    EXPECT_EQ(pc::ConsoleTextAttribute(), 0x07);
}

TEST_F(ConsoleTest, CursorIsWindowRelativeAndGotoOutsideIsIgnored) {
    pc::ConsoleSetWindow(11, 3, 20, 6);  // 10 columns, 4 rows
    EXPECT_EQ(HardwareCursor(), std::make_pair(11, 3));  // setting a window homes the cursor
    const struct {
        uint8_t x, y;
        int expectX, expectY;  // window-relative after the call
    } cases[] = {
        {4, 2, 4, 2},
        {10, 4, 10, 4},  // the bottom-right cell
        {11, 1, 10, 4},  // one column past the right edge: ignored
        {1, 5, 10, 4},   // one row past the bottom: ignored
        {0, 1, 10, 4},
        {1, 0, 10, 4},
        {1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.x) << "," << int(c.y));
        pc::ConsoleGotoXY(c.x, c.y);
        EXPECT_EQ(pc::ConsoleWhereX(), c.expectX);
        EXPECT_EQ(pc::ConsoleWhereY(), c.expectY);
        EXPECT_EQ(HardwareCursor(), std::make_pair(10 + c.expectX, 2 + c.expectY));
    }
}

TEST_F(ConsoleTest, ControlBytes) {
    const struct {
        const char* name;
        std::string text;
        int x, y;           // window-relative cursor afterwards
        const char* row1;   // the window's first row, 10 columns
        uint32_t beeps;
    } cases[] = {
        {"plain", "abc", 4, 1, "abc       ", 0},
        {"BEL draws nothing", "a\ab", 3, 1, "ab        ", 1},
        {"BS moves left, no erase", "abc\b\bX", 3, 1, "aXc       ", 0},
        {"BS stops at the left edge", "\b\b\bQ", 2, 1, "Q         ", 0},
        {"CR to column 1", "abc\rZ", 2, 1, "Zbc       ", 0},
        {"LF keeps the column", "ab\nc", 4, 2, "ab        ", 0},
        {"other control bytes are glyphs", "\x1b\x0c\x01", 4, 1, "\x1b\x0c\x01       ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostpc::test::ResetMachine();
        pc::ConsoleSetWindow(11, 3, 20, 6);
        Write(c.text);
        EXPECT_EQ(pc::ConsoleWhereX(), c.x);
        EXPECT_EQ(pc::ConsoleWhereY(), c.y);
        EXPECT_EQ(Row(3, 11, 10), c.row1);
        EXPECT_EQ(hostpc::test::BeepCount(), c.beeps);
        EXPECT_EQ(CellChar(3, 10), ' ');  // nothing left of the window
    }
}

TEST_F(ConsoleTest, WrapsAtRightEdgeAndScrollsOnlyTheWindow) {
    // Marks outside the window must survive the scrolling.
    for (uint8_t row = 1; row <= 25; ++row) {
        pc::StoreVideoCell(0xB800, static_cast<uint16_t>((row - 1) * 160 + 9 * 2), 0x0700 | '|');   // column 10
        pc::StoreVideoCell(0xB800, static_cast<uint16_t>((row - 1) * 160 + 20 * 2), 0x0700 | '|');  // column 21
    }
    pc::ConsoleSetWindow(11, 3, 20, 5);  // 10 columns, 3 rows
    pc::ConsoleSetTextAttribute(0x1E);
    Write("0123456789abcd");  // wraps after 9
    EXPECT_EQ(Row(3, 11, 10), "0123456789");
    EXPECT_EQ(Row(4, 11, 4), "abcd");
    EXPECT_EQ(pc::ConsoleWhereX(), 5);
    EXPECT_EQ(pc::ConsoleWhereY(), 2);

    Write("\r\nrow3\r\nrow4");  // LF on the last row scrolls
    EXPECT_EQ(Row(3, 11, 10), "abcd      ");
    EXPECT_EQ(Row(4, 11, 10), "row3      ");
    EXPECT_EQ(Row(5, 11, 10), "row4      ");
    EXPECT_EQ(CellAttribute(5, 20), 0x1E);  // the new row is blank in the current attribute
    EXPECT_EQ(pc::ConsoleWhereY(), 3);

    // Writing the bottom-right cell wraps and scrolls at once.
    pc::ConsoleGotoXY(10, 3);
    Write("Z");
    EXPECT_EQ(Row(4, 11, 10), "row4     Z");
    EXPECT_EQ(Row(5, 11, 10), "          ");
    EXPECT_EQ(pc::ConsoleWhereX(), 1);
    EXPECT_EQ(pc::ConsoleWhereY(), 3);

    for (uint8_t row = 1; row <= 25; ++row) {
        SCOPED_TRACE(int(row));
        EXPECT_EQ(CellChar(row, 10), '|');
        EXPECT_EQ(CellChar(row, 21), '|');
    }
    EXPECT_EQ(CellChar(2, 11), ' ');  // the row above the window is untouched
    EXPECT_EQ(CellChar(6, 11), ' ');
}

TEST_F(ConsoleTest, ClearWindowAndClearToEndOfRow) {
    for (uint8_t column = 1; column <= 80; ++column)
        for (uint8_t row = 1; row <= 3; ++row)
            pc::StoreVideoCell(0xB800, static_cast<uint16_t>((row - 1) * 160 + (column - 1) * 2), 0x0700 | '#');
    pc::ConsoleSetWindow(5, 2, 14, 3);
    pc::ConsoleSetTextAttribute(0x4F);
    pc::ConsoleGotoXY(4, 1);
    pc::ConsoleClearToEndOfRow();
    EXPECT_EQ(Row(2, 1, 16), "#######       ##");
    EXPECT_EQ(CellAttribute(2, 8), 0x4F);
    EXPECT_EQ(CellAttribute(2, 15), 0x07);
    EXPECT_EQ(pc::ConsoleWhereX(), 4);  // the cursor stays
    EXPECT_EQ(pc::ConsoleWhereY(), 1);

    pc::ConsoleGotoXY(6, 2);
    pc::ConsoleClearWindow();
    EXPECT_EQ(Row(1, 1, 16), "################");
    EXPECT_EQ(Row(2, 1, 16), "####          ##");
    EXPECT_EQ(Row(3, 1, 16), "####          ##");
    EXPECT_EQ(CellAttribute(3, 14), 0x4F);
    EXPECT_EQ(HardwareCursor(), std::make_pair(5, 2));
}

// A window as wide as the screen is cleared and scrolled as one block of
// rows: the rows above it (the status bar's place) are never touched.
TEST_F(ConsoleTest, WholeWidthWindowBelowTwoRowsScrollsAndClearsOnlyItself) {
    auto mark = [](uint8_t row) { return static_cast<uint8_t>('A' + row - 1); };
    for (uint8_t row = 1; row <= 25; ++row)
        for (uint8_t column = 1; column <= 80; ++column)
            pc::StoreVideoCell(0xB800, static_cast<uint16_t>((row - 1) * 160 + (column - 1) * 2),
                               static_cast<uint16_t>(0x0700 | mark(row)));
    pc::ConsoleSetWindow(1, 3, 80, 25);
    pc::ConsoleSetTextAttribute(0x1E);
    pc::ConsoleGotoXY(1, 23);
    Write("\n");  // on the last row: the window scrolls by one
    for (uint8_t row = 1; row <= 25; ++row) {
        SCOPED_TRACE(int(row));
        const uint8_t expected = row <= 2 ? mark(row) : row < 25 ? mark(static_cast<uint8_t>(row + 1)) : ' ';
        EXPECT_EQ(Row(row, 1, 80), std::string(80, static_cast<char>(expected)));
        EXPECT_EQ(CellAttribute(row, 80), row == 25 ? 0x1E : 0x07);
    }

    pc::ConsoleSetTextAttribute(0x4F);
    pc::ConsoleClearWindow();
    for (uint8_t row = 1; row <= 25; ++row) {
        SCOPED_TRACE(int(row));
        EXPECT_EQ(Row(row, 1, 80), std::string(80, static_cast<char>(row <= 2 ? mark(row) : ' ')));
        EXPECT_EQ(CellAttribute(row, 1), row <= 2 ? 0x07 : 0x4F);
    }
    EXPECT_EQ(HardwareCursor(), std::make_pair(1, 3));
}

// Cell blocks of the virtual PC's video memory, a move each way over an
// overlap and the empty block: ten cells 0..9, then one call.
TEST_F(ConsoleTest, VideoCellBlocksMoveAsThroughABuffer) {
    struct Case {
        const char* name;
        void (*call)();
        const char* cells;
    };
    const Case cases[] = {
        {"fill", [] { pc::FillVideoCells(0xB800, 2, 0x0700 | '*', 8); }, "0********9"},
        {"move toward the start", [] { pc::MoveVideoCells(0xB800, 2, 6, 6); }, "0345678789"},
        {"move toward the end", [] { pc::MoveVideoCells(0xB800, 6, 2, 6); }, "0121234569"},
        {"empty blocks", [] { pc::FillVideoCells(0xB800, 0, 0x0700 | '*', 0); pc::MoveVideoCells(0xB800, 0, 2, 0); },
         "0123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint16_t i = 0; i < 10; ++i) pc::StoreVideoCell(0xB800, static_cast<uint16_t>(2 * i), 0x0700 | ('0' + i));
        c.call();
        EXPECT_EQ(Row(1, 1, 10), c.cells);
    }
}

}  // namespace
