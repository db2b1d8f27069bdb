// The local ANSI interpreter: carries out the caller's ANSI sequences on the
// local console window. The parser state lives in `door`, so a sequence may
// be split across texts.
#include "kit/output/ansi_interpreter.h"

#include "kit/lifecycle/door_state.h"
#include "platform/platform.h"

namespace {

// ansiState values.
constexpr uint8_t kGround = 0;       // bytes are text
constexpr uint8_t kEscapeSeen = 1;   // after ESC
constexpr uint8_t kInSequence = 2;   // after ESC [, collecting parameters

constexpr uint8_t kEscape = 0x1B;
constexpr uint8_t kFormFeed = 0x0C;
constexpr uint8_t kSequenceIntroducer = '[';
constexpr uint8_t kParameterSeparator = ';';

// Fixed limits of the cursor commands: the PC screen's size, not the
// window's (a target below the window leaves the cursor where it is).
constexpr uint8_t kLastRow = 25;
constexpr uint8_t kLastColumn = 80;

// Attribute bits.
constexpr uint8_t kForegroundBits = 0x07;
constexpr uint8_t kIntensity = 0x08;
constexpr uint8_t kBackgroundBits = 0x70;
constexpr uint8_t kBlink = 0x80;
constexpr uint8_t kBackgroundShift = 4;
constexpr uint8_t kDefaultAttribute = 0x07;  // grey on black

// ANSI colour numbers 0..7 (black, red, green, yellow, blue, magenta, cyan,
// white) in PC colour order.
constexpr uint8_t kAnsiToPcColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

bool IsDigit(uint8_t ch) { return ch >= '0' && ch <= '9'; }

// The cursor and colour handlers look only at the low 8 bits.
uint8_t NextParamLow() { return static_cast<uint8_t>(AnsiNextParam() & 0xFF); }

// A count for the cursor movements: absent or 0 means 1.
uint8_t NextCount() {
    uint8_t n = NextParamLow();
    return n == 0 ? 1 : n;
}

void Clear() {
    pc::ConsoleClearWindow();
    door.cursorX = 1;
    door.cursorY = door.doorInfo.statusBarOn() ? 3 : 1;
}

void ApplyRendition(uint8_t parameter) {
    uint8_t a = pc::ConsoleTextAttribute();
    if (parameter == 0) {
        a = kDefaultAttribute;
    } else if (parameter == 1) {
        a |= kIntensity;
    } else if (parameter == 5) {
        a |= kBlink;
    } else if (parameter == 7) {
        // Reverse: intensity off, the two 3-bit colours swapped, blink kept.
        uint8_t foreground = a & kForegroundBits;
        uint8_t background = (a & kBackgroundBits) >> kBackgroundShift;
        a = static_cast<uint8_t>((a & kBlink) | (foreground << kBackgroundShift) | background);
    } else if (parameter >= 30 && parameter <= 37) {
        a = static_cast<uint8_t>((a & ~kForegroundBits) | kAnsiToPcColour[parameter - 30]);
    } else if (parameter >= 40 && parameter <= 47) {
        a = static_cast<uint8_t>((a & ~kBackgroundBits) | (kAnsiToPcColour[parameter - 40] << kBackgroundShift));
    } else {
        return;  // other renditions are ignored
    }
    pc::ConsoleSetTextAttribute(a);
}

// Carries out the command named by a final byte. Returns false when the byte
// names no command this interpreter knows.
bool RunCommand(uint8_t final) {
    const int16_t x = pc::ConsoleWhereX();
    const int16_t y = pc::ConsoleWhereY();
    switch (final) {
    case 'H':  // cursor position
    case 'f': {
        uint8_t row = NextParamLow();
        uint8_t column = NextParamLow();
        if (row == 0) row = 1;
        if (row > kLastRow) row = kLastRow;
        if (column == 0) column = 1;
        if (column > kLastColumn) column = kLastColumn;
        pc::ConsoleGotoXY(column, row);
        return true;
    }
    case 'A': {  // cursor up
        int16_t row = static_cast<int16_t>(y - NextCount());
        pc::ConsoleGotoXY(static_cast<uint8_t>(x), static_cast<uint8_t>(row < 1 ? 1 : row));
        return true;
    }
    case 'B': {  // cursor down
        int16_t row = static_cast<int16_t>(y + NextCount());
        pc::ConsoleGotoXY(static_cast<uint8_t>(x), static_cast<uint8_t>(row > kLastRow ? kLastRow : row));
        return true;
    }
    case 'C': {  // cursor forward
        int16_t column = static_cast<int16_t>(x + NextCount());
        pc::ConsoleGotoXY(static_cast<uint8_t>(column > kLastColumn ? kLastColumn : column), static_cast<uint8_t>(y));
        return true;
    }
    case 'D': {  // cursor back
        int16_t column = static_cast<int16_t>(x - NextCount());
        pc::ConsoleGotoXY(static_cast<uint8_t>(column < 1 ? 1 : column), static_cast<uint8_t>(y));
        return true;
    }
    case 'J':  // erase display: each parameter 2 clears
        while (!door.ansiParams.Empty())
            if (AnsiNextParam() == 2) Clear();
        return true;
    case 'K':  // erase line from the cursor
        pc::ConsoleClearToEndOfRow();
        return true;
    case 'm':  // select graphic rendition, left to right
        while (!door.ansiParams.Empty()) ApplyRendition(NextParamLow());
        return true;
    case 's':  // save cursor
        door.savedCursorX = static_cast<uint8_t>(x);
        door.savedCursorY = static_cast<uint8_t>(y);
        return true;
    case 'u':  // restore cursor; 0,0 before any save lies outside the window
        pc::ConsoleGotoXY(door.savedCursorX, door.savedCursorY);
        return true;
    default:
        return false;
    }
}

void Dispatch(uint8_t ch) {
    if (IsDigit(ch) || ch == kParameterSeparator) {
        door.ansiParams.Append(ch);  // the buffer keeps its first 10 characters
        return;
    }
    if (ch == 'm' && door.nodeConfig.localNoColour()) {
        AnsiResetParser();
        return;
    }
    RunCommand(ch);  // an unknown byte simply ends the sequence
    AnsiResetParser();
}

}  // namespace

void AnsiResetParser() {
    door.ansiState = kGround;
    door.ansiParams.Clear();
}

uint16_t AnsiNextParam() {
    // The value is accumulated modulo 65536, so ten digits cannot overflow;
    // its low 8 bits are the same as those of the full number.
    CountedString<10>& params = door.ansiParams;
    uint16_t value = 0;
    uint8_t i = 0;
    while (i < params.length && IsDigit(params.chars[i])) {
        value = static_cast<uint16_t>(value * 10 + (params.chars[i] - '0'));
        ++i;
    }
    // Drop the digits and the one character that ended them.
    uint8_t consumed = i < params.length ? static_cast<uint8_t>(i + 1) : i;
    uint8_t remaining = static_cast<uint8_t>(params.length - consumed);
    for (uint8_t k = 0; k < remaining; ++k) params.chars[k] = params.chars[consumed + k];
    params.length = remaining;
    return value;
}

void AnsiPutChar(uint8_t ch) {
    switch (door.ansiState) {
    case kEscapeSeen:
        if (ch == kSequenceIntroducer) {
            door.ansiState = kInSequence;
            door.ansiParams.Clear();
        } else {
            door.ansiState = kGround;  // ESC and this byte are both lost
        }
        return;
    case kInSequence:
        Dispatch(ch);
        return;
    default:
        if (ch == kEscape) {
            door.ansiState = kEscapeSeen;
        } else if (ch == kFormFeed) {
            Clear();
        } else {
            door.ansiState = kGround;
            pc::ConsoleWriteChar(ch);
        }
        return;
    }
}
