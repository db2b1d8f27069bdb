// The caller's terminal: libvterm with a thin pre-pass that gives it a BBS
// terminal's habits (code page 437, ESC [ 2 J homes, wrap at column 80 at
// once). See caller_terminal.h.
#include "caller_terminal.h"

#include <vterm.h>

namespace vterm_test {

namespace {

constexpr uint8_t kEsc = 0x1B;

// Glyphs of the control range, as a PC shows bytes 0x00-0x1F.
constexpr char32_t kLowGlyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};

// Bytes 0x80-0xFF.
constexpr char32_t kHighGlyphs[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// ANSI colour number (SGR 30+n / 40+n) to the PC's colour number: the two
// orders differ in the red and blue bits (ANSI red 1 is PC red 4, and so on).
constexpr uint8_t kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr uint8_t kPcGrey = 7;
constexpr uint8_t kPcBlack = 0;
constexpr uint8_t kIntensity = 0x08;
constexpr uint8_t kBlink = 0x80;

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool IsPrintable(uint8_t byte) { return byte >= 0x20; }

// A libvterm colour as a PC colour number. SGR 30-37 and 40-47 give indexed
// colours 0-7; the reset colours are libvterm's defaults, light grey on black.
uint8_t PcColour(VTermState* state, VTermScreen* screen, const VTermColor& colour, bool foreground) {
    if (foreground && VTERM_COLOR_IS_DEFAULT_FG(&colour)) return kPcGrey;
    if (!foreground && VTERM_COLOR_IS_DEFAULT_BG(&colour)) return kPcBlack;
    int index = -1;
    if (VTERM_COLOR_IS_INDEXED(&colour)) {
        index = colour.indexed.idx;
    } else {
        for (int i = 0; i < 16 && index < 0; ++i) {
            VTermColor entry;
            vterm_state_get_palette_color(state, i, &entry);
            vterm_screen_convert_color_to_rgb(screen, &entry);
            if (entry.rgb.red == colour.rgb.red && entry.rgb.green == colour.rgb.green &&
                entry.rgb.blue == colour.rgb.blue)
                index = i;
        }
    }
    if (index < 0 || index > 15) return foreground ? kPcGrey : kPcBlack;  // no PC colour: cannot come from SGR 30-47
    uint8_t pc = kAnsiToPc[index & 7];
    if (foreground && index >= 8) pc |= kIntensity;
    return pc;
}

}  // namespace

char32_t Cp437Glyph(uint8_t byte) {
    if (byte < 0x20) return kLowGlyphs[byte];
    if (byte == 0x7F) return 0x2302;
    if (byte < 0x80) return byte;
    return kHighGlyphs[byte - 0x80];
}

CallerTerminal::CallerTerminal() {
    vt_ = vterm_new(kRows, kColumns);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    state_ = vterm_obtain_state(vt_);
    vterm_screen_reset(screen_, 1);
    // Bold stays an attribute of its own; PcColour turns bold with colours
    // 0-7 into the PC's intensity bit, as a BBS terminal shows SGR 1.
    vterm_state_set_bold_highbright(state_, 0);
}

CallerTerminal::~CallerTerminal() { vterm_free(vt_); }

void CallerTerminal::Receive(std::string_view bytes) {
    for (char c : bytes) Feed(static_cast<uint8_t>(c));
}

void CallerTerminal::Write(std::string_view utf8) { vterm_input_write(vt_, utf8.data(), utf8.size()); }

// Every byte goes to libvterm, one at a time, so that the cursor can be read
// between them. The shadow parser follows ESC and ESC [ ... final only far
// enough to know when a byte is a character to show:
//   - bytes 0x80-0xFF are CP437 and reach libvterm as their UTF-8 glyph;
//   - a printable character written in the last column is followed by CR LF
//     at once. libvterm (like xterm) instead leaves the cursor on column 80
//     with a pending wrap that only the next printable character carries
//     out, and that a cursor move or CR cancels; a BBS terminal has moved to
//     the next line already, and scrolled when that was the bottom line;
//   - ESC [ 2 J is followed by ESC [ H: libvterm erases without moving the
//     cursor, a BBS terminal also homes it.
void CallerTerminal::Feed(uint8_t byte) {
    std::string utf8;
    if (byte >= 0x80) {
        AppendUtf8(utf8, Cp437Glyph(byte));
    } else {
        utf8 += static_cast<char>(byte);
    }
    switch (parse_) {
    case Parse::kGround: {
        if (byte == kEsc) {
            parse_ = Parse::kEscape;
            Write(utf8);
            return;
        }
        if (!IsPrintable(byte)) {  // CR, LF, BS, BEL...: libvterm's own handling
            Write(utf8);
            return;
        }
        if (byte == 0x7F) {  // DEL shows as its glyph on a PC
            utf8.clear();
            AppendUtf8(utf8, Cp437Glyph(byte));
        }
        VTermPos before;
        vterm_state_get_cursorpos(state_, &before);
        Write(utf8);
        if (before.col == kColumns - 1) Write("\r\n");
        return;
    }
    case Parse::kEscape:
        Write(utf8);
        if (byte == '[') {
            parse_ = Parse::kControlSequence;
            parameters_.clear();
        } else if (byte < 0x20 || byte > 0x2F) {  // 0x20-0x2F: an intermediate, the sequence goes on
            parse_ = Parse::kGround;
        }
        return;
    case Parse::kControlSequence:
        Write(utf8);
        if (byte == kEsc) {  // a new sequence cuts this one off
            parse_ = Parse::kEscape;
        } else if (byte >= 0x40 && byte <= 0x7E) {  // the final byte
            parse_ = Parse::kGround;
            if (byte == 'J' && parameters_ == "2") Write("\x1b[H");
        } else if (byte >= 0x30 && byte <= 0x3F) {
            parameters_ += static_cast<char>(byte);
        }
        return;
    }
}

Cell CallerTerminal::At(int row, int column) const {
    VTermScreenCell cell;
    vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell);
    uint8_t foreground = PcColour(state_, screen_, cell.fg, true);
    uint8_t background = PcColour(state_, screen_, cell.bg, false);
    if (cell.attrs.bold) foreground |= kIntensity;
    if (cell.attrs.reverse) {
        uint8_t swapped = background;
        background = foreground & 7;
        foreground = swapped;
    }
    uint8_t attribute = static_cast<uint8_t>(foreground | (background << 4));
    if (cell.attrs.blink) attribute |= kBlink;
    char32_t glyph = cell.chars[0] == 0 ? U' ' : cell.chars[0];
    return Cell{glyph, attribute};
}

int CallerTerminal::CursorRow() const {
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    return pos.row + 1;
}

int CallerTerminal::CursorColumn() const {
    VTermPos pos;
    vterm_state_get_cursorpos(state_, &pos);
    return pos.col + 1;
}

std::string CallerTerminal::RowText(int row) const {
    std::string text;
    for (int column = 1; column <= kColumns; ++column) AppendUtf8(text, At(row, column).glyph);
    return text;
}

}  // namespace vterm_test
