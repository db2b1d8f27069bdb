// The caller's terminal: libvterm as an xterm, or with a thin pre-pass that
// gives it a BBS terminal's habits (code page 437, ESC [ 2 J homes, wrap at
// column 80 at once). See caller_terminal.h.
#include "caller_terminal.h"

#include <vterm.h>

#include "platform/host/cp437.h"

namespace vterm_test {

namespace {

constexpr uint8_t kEsc = 0x1B;

// ANSI colour number (SGR 30+n / 40+n) to the PC's colour number: the two
// orders differ in the red and blue bits (ANSI red 1 is PC red 4, and so on).
constexpr uint8_t kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr uint8_t kPcGrey = 7;
constexpr uint8_t kPcBlack = 0;
constexpr uint8_t kIntensity = 0x08;
constexpr uint8_t kBlink = 0x80;

using hostpc::AppendUtf8;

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
    // A NUL shows as a blank, as on the PC screen.
    return byte == 0 ? U' ' : hostpc::Cp437Glyph(byte);
}

CallerTerminal::CallerTerminal(Emulation emulation) : emulation_(emulation) {
    vt_ = vterm_new(kRows, kColumns);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    state_ = vterm_obtain_state(vt_);
    vterm_screen_reset(screen_, 1);
    // Bold stays an attribute of its own; PcColour turns bold with colours
    // 0-7 into the PC's intensity bit, as a BBS terminal shows SGR 1.
    vterm_state_set_bold_highbright(state_, 0);
    vterm_output_set_callback(
        vt_, [](const char* bytes, size_t length, void* self) {
            static_cast<CallerTerminal*>(self)->answers_.append(bytes, length);
        },
        this);
}

std::string CallerTerminal::TakeAnswers() {
    std::string out;
    out.swap(answers_);
    return out;
}

CallerTerminal::~CallerTerminal() { vterm_free(vt_); }

void CallerTerminal::Receive(std::string_view bytes) {
    if (emulation_ == Emulation::kXterm) {
        Write(bytes);
        return;
    }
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
