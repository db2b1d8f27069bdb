// The caller's terminal for tests: an 80 x 25 libvterm screen that takes the
// bytes the door put on the line and shows them as a BBS terminal would, read
// back as PC characters and attributes so it can be laid beside the door's
// own local screen (video memory) cell by cell.
//
// Two kinds of terminal. An xterm is libvterm as it is: UTF-8 in, ESC [ 2 J
// clears without moving the cursor, a character in column 80 leaves the
// wrap pending until the next character. A BBS terminal is not an xterm;
// three of its habits differ from libvterm's defaults and are added around
// libvterm here (see caller_terminal.cpp):
//   - the bytes are code page 437, turned into Unicode before libvterm sees
//     them;
//   - ESC [ 2 J clears the screen and also homes the cursor;
//   - a character written in column 80 moves the cursor to column 1 of the
//     next line at once (scrolling on the bottom line), instead of xterm's
//     deferred wrap that waits for the next printable character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct VTerm;
struct VTermScreen;
struct VTermState;

namespace vterm_test {

// The Unicode code point a CP437 byte shows as on a PC screen (0x00 as a
// blank, 0x01-0x1F and 0x7F as their glyphs).
char32_t Cp437Glyph(uint8_t byte);

// One cell as the PC would show it: the glyph and a text attribute (bits 0-3
// foreground in the PC's colour order with intensity, bits 4-6 background,
// bit 7 blink).
struct Cell {
    char32_t glyph;
    uint8_t attribute;
};

enum class Emulation : uint8_t {
    kBbs,    // CP437 bytes, a BBS terminal's habits
    kXterm,  // UTF-8 bytes, libvterm's own (xterm) behaviour
};

class CallerTerminal {
public:
    static constexpr int kRows = 25;
    static constexpr int kColumns = 80;

    explicit CallerTerminal(Emulation emulation = Emulation::kBbs);
    ~CallerTerminal();
    CallerTerminal(const CallerTerminal&) = delete;
    CallerTerminal& operator=(const CallerTerminal&) = delete;

    // The caller's line in arrival order (CP437 for kBbs, UTF-8 for
    // kXterm); may be split anywhere.
    void Receive(std::string_view bytes);

    // What the terminal sent back (a cursor position report...) since the
    // last call.
    std::string TakeAnswers();

    // Rows and columns count from 1.
    Cell At(int row, int column) const;
    int CursorRow() const;
    int CursorColumn() const;
    // One row's glyphs as UTF-8 (80 characters).
    std::string RowText(int row) const;

private:
    enum class Parse : uint8_t { kGround, kEscape, kControlSequence };

    void Feed(uint8_t byte);
    void Write(std::string_view utf8);

    Emulation emulation_;
    VTerm* vt_;
    VTermScreen* screen_;
    VTermState* state_;
    // A shadow of libvterm's own parser, only deep enough to tell printable
    // characters from the bytes of control sequences.
    Parse parse_ = Parse::kGround;
    std::string parameters_;  // of the control sequence being read
    std::string answers_;
};

}  // namespace vterm_test
