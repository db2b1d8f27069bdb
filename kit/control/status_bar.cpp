// The sysop's status bar: two rows at the top of the colour text screen,
// written straight into video memory so that it never moves the console
// cursor, never scrolls and is not limited by the console window.
#include "kit/control/status_bar.h"

#include "common/text.h"
#include "kit/control/time_keeping.h"
#include "kit/lifecycle/door_state.h"
#include "platform/platform.h"

namespace {

// The bar always writes to the colour text segment, whatever the adapter.
constexpr uint16_t kColourSegment = 0xB800;
// The colour text memory is 32 KB; nothing is stored beyond it.
constexpr uint32_t kColourMemoryBytes = 0x8000;
constexpr uint16_t kBytesPerRow = 160;
constexpr uint8_t kScreenColumns = 80;
constexpr uint8_t kBarRows = 2;
constexpr uint8_t kBlinking = 128;
constexpr uint8_t kHiddenBarWindowRows = 25;

// Field positions (column, row) and widths.
constexpr uint8_t kNameColumn = 1, kNameWidth = 28;
constexpr uint8_t kSecurityColumn = 30;
constexpr uint8_t kTimeLeftColumn = 43;
constexpr uint8_t kFlagsColumn = 61;
constexpr uint8_t kMemoryColumn = 76, kMemoryWidth = 5;
constexpr uint8_t kConfAccessColumn = 30;
constexpr uint8_t kUploadColumn = 43, kTransferWidth = 16;
constexpr uint8_t kDownloadColumn = 62;

using namespace status_bar_mode;

void PutBarText(uint8_t col, uint8_t row, const Text& text) {
    PutStatusText(col, row, text, door.nodeConfig.statusFg(), door.nodeConfig.statusBg());
}

Text Joined(const char* a, const Text& b, const char* c) {
    Text text(a);
    text.Append(b);
    text.Append(c);
    return text;
}

void DrawName() {
    uint8_t fg = door.nodeConfig.statusFg();
    if (door.doorInfo.pagedSysop()) fg = static_cast<uint8_t>(door.nodeConfig.statusPagedFg() + kBlinking);
    PutStatusText(kNameColumn, 1, PadRight(door.doorInfo.userName(), kNameWidth), fg, door.nodeConfig.statusBg());
}

void DrawLocation() { PutBarText(kNameColumn, 2, PadRight(door.doorInfo.userLocation(), kNameWidth)); }

void DrawTimeLeft() {
    // Whole minutes, truncated toward zero.
    PutBarText(kTimeLeftColumn, 1, Joined("Left: ", PadRight(IntToText(TimeLeftSecs() / 60), 11), ""));
}

uint8_t FlagLetter(bool on, char upper) { return static_cast<uint8_t>(on ? upper : upper - 'A' + 'a'); }

void DrawFlags() {
    Text text("Flags:[");
    text.Append(FlagLetter(door.graphicsMode.Equals("ANS"), 'A'));
    text.Append(FlagLetter(door.doorInfo.flagS() != 0, 'S'));
    text.Append(FlagLetter(door.doorInfo.sysopAvailable() != 0, 'C'));
    // Capture on but its file failed: "!", not the Q of a capture running.
    if (door.doorInfo.captureOn() != 0 && door.captureFailed) text.Append(uint8_t{'!'});
    else text.Append(FlagLetter(door.doorInfo.captureOn() != 0, 'Q'));
    text.Append(FlagLetter(door.doorInfo.flagF() != 0, 'F'));
    text.Append("-]");
    PutBarText(kFlagsColumn, 1, text);
}

void FillRows(uint8_t fg, uint8_t bg) {
    Text blanks;
    blanks.AppendRepeated(' ', kScreenColumns);
    for (uint8_t row = 1; row <= kBarRows; ++row) PutStatusText(1, row, blanks, fg, bg);
}

void DrawSecurityLevel() {
    PutBarText(kSecurityColumn, 1, Joined("SecLvl:[", PadRight(IntToText(door.doorInfo.securityLevel()), 3), "]"));
}

void DrawConfAccess() {
    PutBarText(kConfAccessColumn, 2, Joined("CnfAxs:[", PadRight(UpperText(door.doorInfo.confAccess()), 3), "]"));
}

// "UL:" or "DL:", the amount as a whole number, and the count in brackets.
void DrawTransfer(uint8_t col, const char* label, uint64_t amountBits, int32_t count) {
    Text value = WholeNumberText(amountBits);
    value.Append("(");
    value.Append(IntToText(count));
    value.Append(")");
    PutBarText(col, 2, Joined(label, PadRight(value, kTransferWidth), ""));
}

void DrawFreeMemory() {
    Text text = IntToText(static_cast<int32_t>(pc::FreeHeapBytes() / 1000));
    text.Append("kb");
    PutBarText(kMemoryColumn, 1, PadLeft(text, kMemoryWidth));
}

uint8_t WholeScreenRows() { return door.screenRows ? door.screenRows : 25; }

}  // namespace

void PutStatusText(uint8_t col, uint8_t row, const Text& text, uint8_t fg, uint8_t bg) {
    uint16_t attribute = static_cast<uint8_t>(bg * 16 + fg);
    for (uint8_t i = 1; i <= text.Length(); ++i) {
        // No clipping at the end of a row: the text runs on into the next.
        uint32_t offset = (static_cast<uint32_t>(row) - 1) * kBytesPerRow +
                          (static_cast<uint32_t>(col) + i - 2) * 2;
        if (row == 0 || col + i < 2 || offset >= kColourMemoryBytes) continue;
        pc::StoreVideoCell(kColourSegment, static_cast<uint16_t>(offset),
                           static_cast<uint16_t>(attribute << 8 | text.At(i)));
    }
}

void DrawStatusBar(uint8_t mode) {
    if (mode == kEverything || mode == kNameAndLocation) {
        DrawName();
        DrawLocation();
    }
    if (mode == kEverything || (mode == kRefresh && !door.doorInfo.userName().Empty())) DrawTimeLeft();
    if (mode == kEverything || mode == kFlagsOnly) DrawFlags();
    if (mode == kBlank) FillRows(0, 0);
    if (mode == kFill) FillRows(door.nodeConfig.statusFg(), door.nodeConfig.statusBg());
    if (mode == kEverything) {
        DrawSecurityLevel();
        DrawTransfer(kUploadColumn, "UL:", door.doorInfo.uploadBytesBits(), door.doorInfo.uploadCount());
        DrawTransfer(kDownloadColumn, "DL:", door.doorInfo.downloadBytesBits(), door.doorInfo.downloadCount());
        DrawConfAccess();
    }
    if (mode == kEverything || mode == kRefresh) DrawFreeMemory();
}

void ApplyWindow() {
    uint8_t x = pc::ConsoleWhereX();
    uint8_t y = pc::ConsoleWhereY();
    pc::ConsoleSetWindow(1, door.doorInfo.statusBarOn() ? kBarRows + 1 : 1, kScreenColumns, WholeScreenRows());
    pc::ConsoleGotoXY(x, y);  // outside the new window: stays at its top-left
}

void ToggleStatusBar() {
    uint8_t x = pc::ConsoleWhereX();
    uint8_t y = pc::ConsoleWhereY();
    if (door.doorInfo.statusBarOn()) {
        door.doorInfo.statusBarOn() = 0;
        // Rows 1 to 25, also on a taller screen (showing the bar again uses
        // rows 3 to the screen's last, as ApplyWindow does).
        pc::ConsoleSetWindow(1, 1, kScreenColumns, kHiddenBarWindowRows);
        DrawStatusBar(kBlank);
        pc::ConsoleGotoXY(x, static_cast<uint8_t>(y + kBarRows));  // the same screen cell
    } else {
        door.doorInfo.statusBarOn() = 1;
        ApplyWindow();
        DrawStatusBar(kFill);
        DrawStatusBar(kEverything);
        // The same screen cell; on the two bar rows it stays where
        // ApplyWindow left it, on the window's first rows, and the tracked
        // cursor goes there too, so the next text never lands on the bar.
        if (y > kBarRows) pc::ConsoleGotoXY(x, static_cast<uint8_t>(y - kBarRows));
        if (door.cursorY <= kBarRows) door.cursorY = static_cast<uint8_t>(door.cursorY + kBarRows);
    }
}
