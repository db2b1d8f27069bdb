/*
 * Draws text by storing character and attribute words straight into video memory, and leaves the
 * cursor to BIOS interrupt 10h. One shared state record holds the window, attribute, segment and
 * row count, but not the cursor, which is read back from the BIOS whenever it is needed. The pc
 * calls first make sure that record has been set up, then turn window-relative positions into
 * whole-screen ones. A written character goes from cursor read to cell store, then to a scroll if
 * the bottom row overflows, and last to a cursor update.
 */
#include "platform/common/console.h"

#include "platform/platform.h"

namespace console {
namespace {

constexpr uint8_t kColumns = 80;
constexpr uint8_t kDefaultRows = 25;
constexpr uint8_t kMaxRows = 50;
constexpr uint8_t kDefaultAttribute = 0x07;
constexpr uint16_t kMonoSegment = 0xB000;
constexpr uint16_t kColourSegment = 0xB800;
constexpr uint8_t kMonoMode = 7;
constexpr uint16_t kBiosDataSegment = 0x0040;
constexpr uint16_t kRowsMinusOneOffset = 0x84;
constexpr uint8_t kVideoInterrupt = 0x10;
constexpr uint8_t kSetCursorPosition = 0x02;
constexpr uint8_t kReadCursor = 0x03;
constexpr uint8_t kGetVideoMode = 0x0F;

constexpr uint8_t kBell = 7;
constexpr uint8_t kBackspace = 8;
constexpr uint8_t kLineFeed = 10;
constexpr uint8_t kCarriageReturn = 13;
constexpr uint8_t kBlank = ' ';

// The window in whole-screen coordinates, 1-based, and the text attribute.
struct ConsoleState {
    uint8_t left = 1;
    uint8_t top = 1;
    uint8_t right = kColumns;
    uint8_t bottom = kDefaultRows;
    uint8_t attribute = kDefaultAttribute;
    uint16_t segment = kColourSegment;
    uint8_t rows = kDefaultRows;
    // False until ConsoleReset has run; the initial values above are replaced by it before a
    // console call uses them.
    bool ready = false;
};

ConsoleState state;

// Lets a console call made before an explicit ConsoleReset still find the right segment and row
// count.
void EnsureReady() {
    if (!state.ready) ConsoleReset();
}

// Takes 1-based whole-screen coordinates and gives a byte offset, two bytes per cell: column 80,
// row 25 gives 24 * 160 + 158 = 3998.
uint16_t CellOffset(uint8_t column, uint8_t row) {
    return static_cast<uint16_t>((row - 1) * kColumns * 2 + (column - 1) * 2);
}

void PutCell(uint8_t column, uint8_t row, uint8_t ch) {
    pc::StoreVideoCell(state.segment, CellOffset(column, row), static_cast<uint16_t>((state.attribute << 8) | ch));
}

// The hardware cursor in whole-screen coordinates, kept inside the window
// (a cursor that something else put outside it acts from the nearest cell).
void ReadCursor(uint8_t& column, uint8_t& row) {
    pc::BiosRegisters r;
    r.setAh(kReadCursor);
    r.setBh(0);
    pc::CallBios(kVideoInterrupt, r);
    // The BIOS returns a 0-based column in DL and row in DH, while the window is 1-based.
    column = static_cast<uint8_t>((r.dx & 0xFF) + 1);
    row = static_cast<uint8_t>((r.dx >> 8) + 1);
    if (column < state.left) column = state.left;
    if (column > state.right) column = state.right;
    if (row < state.top) row = state.top;
    if (row > state.bottom) row = state.bottom;
}

// Takes whole-screen coordinates and doesn't check them against the window; callers pass positions
// already inside it.
void PlaceCursor(uint8_t column, uint8_t row) {
    pc::BiosRegisters r;
    r.setAh(kSetCursorPosition);
    r.setBh(0);
    r.dx = static_cast<uint16_t>(((row - 1) << 8) | (column - 1));
    pc::CallBios(kVideoInterrupt, r);
}

uint16_t Blank() { return static_cast<uint16_t>((state.attribute << 8) | kBlank); }

bool WholeWidth() { return state.left == 1 && state.right == kColumns; }

void ClearCells(uint8_t fromColumn, uint8_t toColumn, uint8_t row) {
    // Without this an inverted range such as 6 to 4 would give a count of -1, which becomes 65535
    // cells as a 16-bit value.
    if (fromColumn > toColumn) return;
    pc::FillVideoCells(state.segment, CellOffset(fromColumn, row), Blank(),
                       static_cast<uint16_t>(toColumn - fromColumn + 1));
}

// Blanks the window's rows `from` to `to`: one block when the window spans
// the screen's width, one per row otherwise.
void ClearRows(uint8_t from, uint8_t to) {
    if (WholeWidth()) {
        pc::FillVideoCells(state.segment, CellOffset(1, from), Blank(), static_cast<uint16_t>((to - from + 1) * kColumns));
        return;
    }
    for (uint8_t row = from; row <= to; ++row) ClearCells(state.left, state.right, row);
}

// Moves the window's rows up by one; the new bottom row is blank in the
// current attribute.
void ScrollWindowUp() {
    if (WholeWidth()) {
        // The destination offset comes before the source. A window of one row moves 0 cells here
        // and is then just blanked.
        pc::MoveVideoCells(state.segment, CellOffset(1, state.top), CellOffset(1, static_cast<uint8_t>(state.top + 1)),
                           static_cast<uint16_t>((state.bottom - state.top) * kColumns));
    } else {
        const uint16_t width = static_cast<uint16_t>(state.right - state.left + 1);
        // Runs from the top down, so each row is copied upwards before the next pass overwrites
        // it.
        for (uint8_t row = state.top; row < state.bottom; ++row)
            pc::MoveVideoCells(state.segment, CellOffset(state.left, row),
                               CellOffset(state.left, static_cast<uint8_t>(row + 1)), width);
    }
    ClearCells(state.left, state.right, state.bottom);
}

// Changes the caller's row only above the window's bottom; on the bottom row the text moves
// instead and the row stays.
void LineFeed(uint8_t& row) {
    if (row < state.bottom) ++row;
    else ScrollWindowUp();
}

}  // namespace

void ConsoleReset() {
    pc::BiosRegisters r;
    r.setAh(kGetVideoMode);
    pc::CallBios(kVideoInterrupt, r);
    state.segment = r.al() == kMonoMode ? kMonoSegment : kColourSegment;
    // The BIOS keeps the last row's 0-based number here. Values 24 to 49 are accepted, so 42 gives
    // 43 rows; anything else, such as 0, falls back to 25.
    uint8_t rowsMinusOne = pc::PeekByte(kBiosDataSegment, kRowsMinusOneOffset);
    state.rows = (rowsMinusOne >= kDefaultRows - 1 && rowsMinusOne < kMaxRows) ? static_cast<uint8_t>(rowsMinusOne + 1)
                                                                              : kDefaultRows;
    state.left = 1;
    state.top = 1;
    state.right = kColumns;
    state.bottom = state.rows;
    state.attribute = kDefaultAttribute;
    state.ready = true;
}

uint8_t ScreenColumns() { return kColumns; }

uint8_t ScreenRows() {
    EnsureReady();
    return state.rows;
}

}  // namespace console

namespace pc {

using console::state;

void ConsoleSetWindow(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
    console::EnsureReady();
    // A window that is empty or leaves the screen is refused, as the BIOS-era
    // consoles did; the old window and cursor stay.
    if (left < 1 || top < 1 || left > right || top > bottom || right > console::kColumns || bottom > state.rows) return;
    state.left = left;
    state.top = top;
    state.right = right;
    state.bottom = bottom;
    // The cursor goes to the new window's top left corner; the screen's contents are left alone.
    console::PlaceCursor(left, top);
}

void ConsoleGetWindow(uint8_t& left, uint8_t& top, uint8_t& right, uint8_t& bottom) {
    console::EnsureReady();
    left = state.left;
    top = state.top;
    right = state.right;
    bottom = state.bottom;
}

uint8_t ConsoleWhereX() {
    console::EnsureReady();
    uint8_t column, row;
    console::ReadCursor(column, row);
    // ReadCursor has already clamped the column, so the result lies between 1 and the window's
    // width.
    return static_cast<uint8_t>(column - state.left + 1);
}

uint8_t ConsoleWhereY() {
    console::EnsureReady();
    uint8_t column, row;
    console::ReadCursor(column, row);
    return static_cast<uint8_t>(row - state.top + 1);
}

void ConsoleGotoXY(uint8_t x, uint8_t y) {
    console::EnsureReady();
    // The position is window-relative: with columns 10 to 20, x may be 1 to 11, and x = 3 lands on
    // screen column 12. A position outside leaves the cursor where it was.
    if (x < 1 || y < 1 || x > state.right - state.left + 1 || y > state.bottom - state.top + 1) return;
    console::PlaceCursor(static_cast<uint8_t>(state.left + x - 1), static_cast<uint8_t>(state.top + y - 1));
}

void ConsoleClearWindow() {
    console::EnsureReady();
    console::ClearRows(state.top, state.bottom);
    console::PlaceCursor(state.left, state.top);
}

void ConsoleClearToEndOfRow() {
    console::EnsureReady();
    uint8_t column, row;
    console::ReadCursor(column, row);
    // Only cells change, so the cursor stays. The clamped column is at most the right edge, so at
    // least one cell is blanked.
    console::ClearCells(column, state.right, row);
}

uint8_t ConsoleTextAttribute() {
    console::EnsureReady();
    return state.attribute;
}

void ConsoleSetTextAttribute(uint8_t attribute) {
    console::EnsureReady();
    // Affects only cells written or blanked from now on, including rows that scrolling brings in.
    state.attribute = attribute;
}

void ConsoleWriteChar(uint8_t ch) {
    console::EnsureReady();
    console::CharWrittenHook(ch);
    uint8_t column, row;
    console::ReadCursor(column, row);
    switch (ch) {
    case console::kBell:
        console::BeepHook();
        return;  // draws nothing, the cursor stays
    case console::kBackspace:
        // Moves without erasing, and stops at the left edge rather than going back to the row
        // above.
        if (column > state.left) --column;
        break;
    case console::kLineFeed:
        // Keeps the column; a return to the left edge needs a separate carriage return.
        console::LineFeed(row);
        break;
    case console::kCarriageReturn:
        column = state.left;
        break;
    default:
        // The store must come before any scroll, so that a character in the bottom right cell
        // moves up with its row.
        console::PutCell(column, row, ch);
        if (column < state.right) {
            ++column;
        } else {
            // Wraps at once rather than on the next character: filling the bottom right cell
            // scrolls the window and leaves the cursor at the start of the blank bottom row.
            column = state.left;
            console::LineFeed(row);
        }
        break;
    }
    console::PlaceCursor(column, row);
}

}  // namespace pc
