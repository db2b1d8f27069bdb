/*
 * Turns a text-mode picture into terminal output, sending only what differs from the picture
 * painted before. Paint compares each cell with a shadow copy, emits positioning, colour and glyph
 * text for the changed ones, then restores the cursor. The shadow is updated as the text is built,
 * so the caller must deliver every returned string, in order, or call Invalidate.
 */
#include "platform/host/screen_painter.h"

#include "platform/host/cp437.h"

namespace hostpc {
namespace {

constexpr uint8_t kBlinkBit = 0x80;

struct Utf8Table {
    char glyph[256][4] = {};
    Utf8Table() {
        for (int ch = 0; ch < 256; ++ch) {
            // The NUL character shows as a blank.
            const char32_t cp = ch == 0 ? U' ' : Cp437Glyph(static_cast<uint8_t>(ch));
            std::string utf8;
            AppendUtf8(utf8, cp);
            // At most three bytes are copied; the zero-filled array supplies the terminator, which
            // copy does not write.
            utf8.copy(glyph[ch], sizeof glyph[ch] - 1);
        }
    }
};

const Utf8Table& Glyphs() {
    static const Utf8Table table;
    return table;
}

// PC colour numbers (blue = 1, green = 2, red = 4) as ANSI ones (red = 1, blue = 4).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string CursorTo(int row, int column) {
    return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}

}  // namespace

// The leading 0 clears a blink left by the previous attribute. Example: 1Eh has foreground 14 and
// background 1, giving 90 + 3 and 40 + 4, so "0;93;44".
std::string SgrOfAttribute(uint8_t attribute) {
    int fg = attribute & 0x0F;
    int bg = (attribute >> 4) & 0x07;
    std::string s = "\x1b[0;";
    if (attribute & kBlinkBit) s += "5;";
    s += std::to_string(fg < 8 ? 30 + kAnsiColour[fg] : 90 + kAnsiColour[fg - 8]);
    s += ";";
    s += std::to_string(40 + kAnsiColour[bg]);
    s += "m";
    return s;
}

const char* ScreenGlyph(uint8_t ch) { return Glyphs().glyph[ch]; }

std::string ScreenPainter::Paint(const ScreenPicture& picture) {
    std::string out;
    // No attribute equals -1, so the first painted cell sets its colours; the previous Paint ended
    // with a reset.
    int lastAttribute = -1;
    int atRow = -1, atColumn = -1;  // where the terminal's cursor is after our last glyph
    for (int row = 0; row < kScreenRows; ++row) {
        for (int column = 0; column < kScreenColumns; ++column) {
            const uint16_t cell = picture.cells[row][column];
            uint16_t& shown = shadow_[row][column];
            if (!full_ && shown == cell) continue;
            shown = cell;
            if (row != atRow || column != atColumn) out += CursorTo(row, column);
            const uint8_t attribute = static_cast<uint8_t>(cell >> 8);
            if (attribute != lastAttribute) {
                out += SgrOfAttribute(attribute);
                lastAttribute = attribute;
            }
            out += Glyphs().glyph[cell & 0xFF];
            atRow = row;
            // After column 79 this is 80, which matches no cell, so the next row is positioned
            // explicitly instead of relying on the terminal's wrapping.
            atColumn = column + 1;
        }
    }
    full_ = false;
    const bool hidden = picture.cursorHidden || picture.cursorRow >= kScreenRows ||
                        picture.cursorColumn >= kScreenColumns;
    // Painting moves the terminal's cursor, so any cell output requires placing it again; with
    // nothing changed the result stays empty.
    if (!out.empty() || hidden != cursorHidden_ || picture.cursorRow != cursorRow_ ||
        picture.cursorColumn != cursorColumn_) {
        out += "\x1b[0m";
        if (!hidden) out += CursorTo(picture.cursorRow, picture.cursorColumn);
        out += hidden ? "\x1b[?25l" : "\x1b[?25h";
        cursorHidden_ = hidden;
        cursorRow_ = picture.cursorRow;
        cursorColumn_ = picture.cursorColumn;
    }
    return out;
}

int RowBelowPicture(const ScreenPicture& picture) {
    for (int row = kScreenRows - 1; row >= 0; --row)
        for (int column = 0; column < kScreenColumns; ++column) {
            const uint16_t cell = picture.cells[row][column];
            const uint8_t ch = static_cast<uint8_t>(cell & 0xFF);
            // Mask 7000h leaves out the blink bit. A 0-based row 4 gives 6, the 1-based row below
            // it; row 24 gives 26, past the picture.
            if ((ch != ' ' && ch != 0) || (cell & 0x7000) != 0) return row + 2;
        }
    return 1;
}

}  // namespace hostpc
