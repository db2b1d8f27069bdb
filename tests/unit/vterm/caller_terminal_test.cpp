// The caller's terminal itself: colours come back in the PC's order, CP437
// comes through as its glyphs, and the two BBS-terminal habits that libvterm
// lacks (ESC [ 2 J homes, column 80 wraps at once) hold. Without these the
// comparison with the door's local screen would prove nothing.
#include "caller_terminal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vterm_test::CallerTerminal;

struct CellCase {
    const char* name;
    const char* bytes;
    int row, column;
    char32_t glyph;
    uint8_t attribute;  // PC order: bits 0-3 foreground, 4-6 background, 7 blink
};

// Expected attributes are worked out by hand from the ANSI colour numbers
// (black, red, green, yellow, blue, magenta, cyan, white) and the PC's
// (black, blue, green, cyan, red, magenta, brown, grey).
const CellCase kCells[] = {
    {"nothing received: a blank in light grey on black", "", 1, 1, U' ', 0x07},
    {"reset and blue background, then bold yellow", "\x1b[0;34;44m\x1b[1;33mA", 1, 1, U'A', 0x1E},
    {"red is PC colour 4", "\x1b[31mB", 1, 1, U'B', 0x04},
    {"blue is PC colour 1", "\x1b[34mB", 1, 1, U'B', 0x01},
    {"cyan on brown", "\x1b[0;34;43m\x1b[36mE", 1, 1, U'E', 0x63},
    {"bold black is dark grey", "\x1b[1;30mD", 1, 1, U'D', 0x08},
    {"reset then bold is bright white on black", "\x1b[0;34;41m\x1b[0;1mC", 1, 1, U'C', 0x0F},
    {"bold stays on across a plain foreground", "\x1b[1;31m\x1b[32mG", 1, 1, U'G', 0x0A},
    {"blink is bit 7", "\x1b[5;32mF", 1, 1, U'F', 0x82},
    {"magenta on green", "\x1b[0;34;42m\x1b[35mS", 1, 1, U'S', 0x25},
    {"erase fills with the background in force", "\x1b[0;34;44m\x1b[2J", 25, 80, U' ', 0x11},
    {"CP437 light shade", "\xb0", 1, 1, U'\u2591', 0x07},
    {"CP437 full block", "\xdb", 1, 1, U'\u2588', 0x07},
    {"CP437 horizontal line and middle dot", "\xc4\xfa", 1, 2, U'\u00b7', 0x07},
    {"CP437 grave accent stays ASCII", "\x60", 1, 1, U'`', 0x07},
    {"cursor position is row;column", "\x1b[13;12HZ", 13, 12, U'Z', 0x07},
    // BBS-terminal habits.
    {"ESC [ 2 J homes the cursor", "abc\x1b[5;5H\x1b[2JX", 1, 1, U'X', 0x07},
    {"ESC [ 2 J leaves nothing of the old screen", "abc\x1b[2JX", 1, 2, U' ', 0x07},
    {"column 80 wraps at once: next character on the next row", "\x1b[1;80HAB", 2, 1, U'B', 0x07},
    {"a wrap then CR LF leaves one empty row", "\x1b[1;80HA\r\nC", 3, 1, U'C', 0x07},
    {"a wrap on the bottom row scrolls at once", "\x1b[25;80HA", 24, 80, U'A', 0x07},
};

TEST(CallerTerminalTest, CellsShowPcCharactersAndAttributes) {
    for (const CellCase& c : kCells) {
        SCOPED_TRACE(c.name);
        CallerTerminal terminal;
        std::string bytes = c.bytes;
        // Split every stream in two, so that no case depends on one write.
        terminal.Receive(bytes.substr(0, bytes.size() / 2));
        terminal.Receive(bytes.substr(bytes.size() / 2));
        vterm_test::Cell cell = terminal.At(c.row, c.column);
        EXPECT_EQ(static_cast<uint32_t>(cell.glyph), static_cast<uint32_t>(c.glyph));
        EXPECT_EQ(cell.attribute, c.attribute);
    }
}

struct CursorCase {
    const char* name;
    const char* bytes;
    int row, column;
};

const CursorCase kCursors[] = {
    {"ESC [ 2 J homes", "\x1b[10;10H\x1b[2J", 1, 1},
    {"other erases do not move", "\x1b[10;10H\x1b[J", 10, 10},
    {"writing column 80 leaves the cursor on the next row", "\x1b[7;80HA", 8, 1},
    {"and on the bottom row, below the scrolled line", "\x1b[25;80HA", 25, 1},
    {"column 79 does not wrap", "\x1b[7;79HA", 7, 80},
    {"a cursor sequence is no character: no wrap", "\x1b[7;80H\x1b[7;80H", 7, 80},
};

TEST(CallerTerminalTest, CursorFollowsBbsTerminalRules) {
    for (const CursorCase& c : kCursors) {
        SCOPED_TRACE(c.name);
        CallerTerminal terminal;
        terminal.Receive(c.bytes);
        EXPECT_EQ(terminal.CursorRow(), c.row);
        EXPECT_EQ(terminal.CursorColumn(), c.column);
    }
}

TEST(CallerTerminalTest, RowTextIsUtf8OfEightyGlyphs) {
    CallerTerminal terminal;
    terminal.Receive("\x1b[2;3H\xb1-\xb8");
    std::string expected = "  \u2592-\u2555" + std::string(75, ' ');
    EXPECT_EQ(terminal.RowText(2), expected);
}

}  // namespace
