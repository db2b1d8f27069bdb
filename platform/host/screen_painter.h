// Drawing an 80x25 PC text screen in a terminal: the cells (character and
// attribute, as video memory holds them) and the hardware cursor become the
// terminal text that shows them. Used by the local screen and by the sysop's
// console (tqnode console), so both show a screen the same way.
//
// Every cell goes out as the Unicode form of its CP437 glyph, so a control
// byte stored in video memory (a caller's ESC, BEL, an OSC sequence) appears
// as a glyph and never acts on the terminal; the only control sequences sent
// are cursor positioning, SGR colours and cursor visibility.
#pragma once

#include <cstdint>
#include <string>

namespace hostpc {

constexpr int kScreenRows = 25;
constexpr int kScreenColumns = 80;

struct ScreenPicture {
    uint16_t cells[kScreenRows][kScreenColumns] = {};  // low byte the character, high byte the attribute
    uint8_t cursorRow = 0;                              // 0-based
    uint8_t cursorColumn = 0;
    bool cursorHidden = false;
};

// The SGR sequence of a PC attribute: the 16 foreground colours, the 8
// background colours and the blink bit.
std::string SgrOfAttribute(uint8_t attribute);

// The UTF-8 form of a CP437 character on the screen (NUL shows as a blank).
const char* ScreenGlyph(uint8_t ch);

class ScreenPainter {
public:
    // The terminal text that turns the picture painted last into this one:
    // only the cells that changed, then the cursor. The first call after
    // construction or Invalidate paints every cell.
    std::string Paint(const ScreenPicture& picture);
    // The next Paint draws everything (a cleared or resized terminal).
    void Invalidate() { full_ = true; }

private:
    uint16_t shadow_[kScreenRows][kScreenColumns] = {};
    bool full_ = true;
    bool cursorHidden_ = false;
    int cursorRow_ = -1, cursorColumn_ = -1;
};

// The 1-based row after the last row that shows anything (a character other
// than a blank or NUL, or a background colour); 1 for an empty screen.
int RowBelowPicture(const ScreenPicture& picture);

}  // namespace hostpc
