// The sysop's status bar: its fields at their columns, what each mode draws,
// and hiding and showing it with the cursor kept on its screen cell.
#include <bit>

#include "control_fixture.h"
#include "kit/control/input.h"
#include "kit/control/status_bar.h"
#include "kit/output/colour_codes.h"
#include "platform/common/console.h"

namespace control_test {
namespace {

using hostpc::test::CellAttribute;
using hostpc::test::CellChar;

// The low four bits hold the foreground and the bits above them the background: 1 * 16 + 14 =
// 0x1E.
constexpr uint8_t kBarAttribute = 0x1E;  // yellow (14) on blue (1)

// Appends `width` blanks and then cuts, so the result is exactly `width` long whether `s` was
// shorter, longer or empty.
std::string Pad(const std::string& s, size_t width) { return (s + std::string(width, ' ')).substr(0, width); }

class StatusBar : public ControlFixture {
protected:
    // Runs after the base set-up and overrides its values. The name "Ann Caller" that the tests
    // expect is not set here.
    void SetUp() override {
        ControlFixture::SetUp();
        door.doorInfo.setUserLocation("Bergen, Norway");
        door.doorInfo.setSecurityLevel(20);
        door.doorInfo.setConfAccess("abcdef");
        // One second short of an hour: 3599 / 60 truncates to 59, so a field that rounded up would
        // show 60.
        door.doorInfo.setTimeLeftSecs(3599);
        door.doorInfo.flagS() = 1;
        // The amount is stored as the bit pattern of a double. 1234.5 lies halfway and is shown as
        // the even 1234, while the 2.5e9 below is beyond a signed 32-bit integer.
        door.doorInfo.setUploadBytesBits(std::bit_cast<uint64_t>(1234.5));
        door.doorInfo.setUploadCount(3);
        door.doorInfo.setDownloadBytesBits(std::bit_cast<uint64_t>(2.5e9));
        door.doorInfo.setDownloadCount(12);
    }
    // Rebuilds the five-column memory text from the heap free at the time of the call. Short
    // values are right-aligned, 65000 bytes giving " 65kb", and longer ones lose their end,
    // 1000000 bytes giving "1000k".
    static std::string MemoryField() {
        std::string kb = std::to_string(pc::FreeHeapBytes() / 1000) + "kb";
        return kb.size() >= 5 ? kb.substr(0, 5) : std::string(5 - kb.size(), ' ') + kb;
    }
    // Writes straight to the two top rows, 2 * 80 cells of two bytes, so the console window plays
    // no part. The character is the low byte of each word and attribute 0x07 the high one: 'Z' is
    // stored as 0x075A.
    static void FillBarRows(uint8_t ch) {
        for (uint16_t cell = 0; cell < 160; ++cell)
            pc::StoreVideoCell(0xB800, static_cast<uint16_t>(cell * 2), static_cast<uint16_t>(0x0700 | ch));
    }
};

TEST_F(StatusBar, FullBarFieldsAtTheirColumns) {
    // Mode 4 has to come first: mode 1 leaves the gap at column 29 alone, and the attribute loop
    // below checks that column too.
    DrawStatusBar(4);
    DrawStatusBar(1);
    // The widths are 28 + 1 + 12 + 1 + 17 + 1 + 14 + 1 + 5 = 80, which puts the time at column 43,
    // the flags at 61 and the memory at 76. Capital A and S stand for the ANS mode and the flag
    // set in SetUp.
    std::string row1 = Pad("Ann Caller", 28) + " " + "SecLvl:[20 ]" + " " + "Left: 59         " + " " +
                       "Flags:[AScqf-]" + " " + MemoryField();
    std::string row2 = Pad("Bergen, Norway", 28) + " " + "CnfAxs:[ABC]" + " " + "UL:" + Pad("1234(3)", 16) +
                       "DL:" + Pad("2500000000(12)", 16);
    // Checks the expected strings themselves, so that a miscounted blank is reported here and not
    // as a fault of the bar.
    ASSERT_EQ(row1.size(), 80u);
    ASSERT_EQ(row2.size(), 80u);
    EXPECT_EQ(ScreenText(1, 1, 80), row1);
    EXPECT_EQ(ScreenText(2, 1, 80), row2);
    for (uint8_t row = 1; row <= 2; ++row)
        for (uint8_t column = 1; column <= 80; ++column)
            ASSERT_EQ(CellAttribute(row, column), kBarAttribute) << "row " << int(row) << " column " << int(column);
}

struct ValueCase {
    const char* name;
    // Run inside the test body, after SetUp, so a case changes its own values and keeps the
    // fixture's for the rest.
    std::function<void()> set;
    uint8_t row, column;
    // Compared over its own length only. A trailing blank, as in "UL:2(3) ", therefore also proves
    // that the value ends there.
    const char* shown;
};

class StatusBarValues : public StatusBar, public testing::WithParamInterface<ValueCase> {};

TEST_P(StatusBarValues, AreShownInTheirFieldWidths) {
    const ValueCase& c = GetParam();
    c.set();
    DrawStatusBar(1);
    EXPECT_EQ(ScreenText(c.row, c.column, std::string(c.shown).size()), c.shown);
}

// Minutes truncate, so -119 / 60 gives -1, while amounts round to the nearest, so -7.6 gives -8.
// 1e30 has 31 digits: the 16 columns after "DL:" take the first 16, and the count in brackets is
// cut off.
INSTANTIATE_TEST_SUITE_P(
    Fields, StatusBarValues,
    testing::Values(
        ValueCase{"EmptyName", [] { door.doorInfo.setUserName(""); }, 1, 1, "                            "},
        ValueCase{"LongNameCut", [] { door.doorInfo.setUserName("Bartholomew Fitzgerald-Smythe III"); }, 1, 1,
                  "Bartholomew Fitzgerald-Smyth"},
        ValueCase{"FiftyNineSecondsIsNoMinute", [] { door.doorInfo.setTimeLeftSecs(59); }, 1, 43, "Left: 0 "},
        ValueCase{"NegativeMinutesTruncateTowardZero", [] { door.doorInfo.setTimeLeftSecs(-119); }, 1, 43,
                  "Left: -1 "},
        ValueCase{"FlagsAllOn", [] {
                      // The A and the S are capitals already, from the graphics mode and the
                      // fixture's flag, so three switches complete the set.
                      door.doorInfo.sysopAvailable() = 1;
                      door.doorInfo.captureOn() = 1;
                      door.doorInfo.flagF() = 1;
                  }, 1, 61, "Flags:[ASCQF-]"},
        ValueCase{"FlagsPlainText", [] {
                      door.graphicsMode = "ASC";
                      door.doorInfo.flagS() = 0;
                  }, 1, 61, "Flags:[ascqf-]"},
        ValueCase{"SecurityLevelThreeDigits", [] { door.doorInfo.setSecurityLevel(255); }, 1, 30, "SecLvl:[255]"},
        ValueCase{"ShortConfAccessUpperCased", [] { door.doorInfo.setConfAccess("x"); }, 2, 30, "CnfAxs:[X  ]"},
        ValueCase{"AmountRoundsHalfToEven", [] { door.doorInfo.setUploadBytesBits(std::bit_cast<uint64_t>(2.5)); },
                  2, 43, "UL:2(3) "},
        ValueCase{"NegativeAmount", [] { door.doorInfo.setUploadBytesBits(std::bit_cast<uint64_t>(-7.6)); }, 2, 43,
                  "UL:-8(3) "},
        ValueCase{"NotANumberShowsZero", [] { door.doorInfo.setUploadBytesBits(0x7FF8000000000000ull); }, 2, 43,
                  "UL:0(3) "},
        ValueCase{"HugeAmountCutAtTheFieldWidth",
                  [] { door.doorInfo.setDownloadBytesBits(std::bit_cast<uint64_t>(1e30)); }, 2, 62,
                  "DL:1000000000000000"}),
    [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// Bit 7 of the attribute is the blink bit: 128 + 1 * 16 + 12 = 0x9C. Both ends of the 28-column
// name are checked, and column 30 shows that the security field keeps the normal colour.
TEST_F(StatusBar, PagedCallerBlinksInThePagedColour) {
    door.doorInfo.pagedSysop() = 1;
    DrawStatusBar(1);
    EXPECT_EQ(CellAttribute(1, 1), 0x9C);   // (12 + 128) on blue
    EXPECT_EQ(CellAttribute(1, 28), 0x9C);
    EXPECT_EQ(CellAttribute(1, 30), kBarAttribute);
}

// Which fields each mode draws: name, security, time left, flags, memory,
// location, conference access, upload, download, and the gap at column 29.
struct ModeCase {
    const char* name;
    uint8_t mode;
    bool nameEmpty;
    // A '1' means the cell was overwritten, even by a blank; a '0' means it still holds the
    // filler.
    const char* drawn;  // one digit per field above
    uint8_t attribute;  // of the drawn cells
};

class StatusBarModes : public StatusBar, public testing::WithParamInterface<ModeCase> {};

TEST_P(StatusBarModes, DrawOnlyTheirFields) {
    const ModeCase& c = GetParam();
    if (c.nameEmpty) door.doorInfo.setUserName("");
    // The filler must be in place before the draw, since a cell that still reads 'Z' afterwards
    // counts as not drawn.
    FillBarRows('Z');
    DrawStatusBar(c.mode);
    // In the order of the digits in `drawn`. Memory is probed at its last column, 80, and the
    // other fields at their first.
    const struct {
        uint8_t row, column;
    } fields[] = {{1, 1}, {1, 30}, {1, 43}, {1, 61}, {1, 80}, {2, 1}, {2, 30}, {2, 43}, {2, 62}, {1, 29}};
    std::string drawn;
    for (const auto& field : fields) drawn += CellChar(field.row, field.column) == 'Z' ? '0' : '1';
    EXPECT_EQ(drawn, c.drawn);
    for (size_t i = 0; i < drawn.size(); ++i) {
        // Cells that were not drawn still carry the filler's attribute 0x07, so they are left out
        // of the colour check.
        if (drawn[i] == '1') {
            EXPECT_EQ(CellAttribute(fields[i].row, fields[i].column), c.attribute) << "field " << i;
        }
    }
}

// In "0010100000" the third and fifth digits are set: mode 3 draws time left and memory, and an
// empty name takes the time away. Modes 4 and 6 are the ones that also cover the gap, mode 6 with
// attribute 0x00.
INSTANTIATE_TEST_SUITE_P(Modes, StatusBarModes,
                         testing::Values(ModeCase{"Everything", 1, false, "1111111110", kBarAttribute},
                                         ModeCase{"NameAndLocation", 2, false, "1000010000", kBarAttribute},
                                         ModeCase{"Refresh", 3, false, "0010100000", kBarAttribute},
                                         ModeCase{"RefreshWithoutName", 3, true, "0000100000", kBarAttribute},
                                         ModeCase{"Fill", 4, false, "1111111111", kBarAttribute},
                                         ModeCase{"FlagsOnly", 5, false, "0001000000", kBarAttribute},
                                         ModeCase{"BlankInBlack", 6, false, "1111111111", 0x00}),
                         [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST_F(StatusBar, PutStatusTextRunsOnIntoTheNextRow) {
    // Columns 79 and 80 take "ab", and the next cell in video memory is row 2, column 1. The
    // colours combine as 2 * 16 + 4 = 0x24.
    PutStatusText(79, 1, "abc", 4, 2);
    EXPECT_EQ(ScreenText(1, 79, 2), "ab");
    EXPECT_EQ(CellChar(2, 1), 'c');
    EXPECT_EQ(CellAttribute(2, 1), 0x24);
    FillBarRows('Z');
    // An empty text must write no cell at all, not even a blank, so the filler put down just
    // before has to survive.
    PutStatusText(1, 1, "", 4, 2);
    EXPECT_EQ(CellChar(1, 1), 'Z');
}

// Runs without the fixture, so it resets the machine with the Mda option and the door state
// itself. The cell is sampled before and after the draw.
TEST(StatusBarMonochrome, WritesToTheColourSegmentWhereItIsNotSeen) {
    hostpc::test::MachineOptions options;
    options.video = hostpc::test::Video::Mda;
    hostpc::test::ResetMachine(options);
    ResetDoorState();
    door.doorInfo.setUserName("Ann");
    uint8_t before = CellChar(1, 1);
    DrawStatusBar(1);
    EXPECT_EQ(CellChar(1, 1), before);
}

// F10 hides and shows the bar; the cursor stays on the same screen cell.
struct ToggleCase {
    const char* name;
    bool barOnBefore;
    uint8_t cursorRow;       // window-relative, before
    uint8_t expectedRow;     // window-relative, after
    uint8_t expectedTop;     // window's top row after
};

class StatusBarToggle : public StatusBar, public testing::WithParamInterface<ToggleCase> {};

// Follows one F10 press through the poll, from either state of the bar. With the bar shown the
// window starts at screen row 3, so a window row is two less than its screen row.
TEST_P(StatusBarToggle, KeepsTheCursorOnItsScreenCell) {
    const ToggleCase& c = GetParam();
    if (c.barOnBefore) {
        ShowBar();
        DrawStatusBar(4);
        DrawStatusBar(1);
    } else {
        // Gives rows 1 and 2 visible text, so that the check below can tell the bar really
        // replaced it.
        FillBarRows('Z');
    }
    pc::ConsoleGotoXY(7, c.cursorRow);
    hostpc::keyboard::PushExtendedKey(68);  // F10
    EXPECT_EQ(PollKey(), 0);

    uint8_t left, top, right, bottom;
    pc::ConsoleGetWindow(left, top, right, bottom);
    EXPECT_EQ(door.doorInfo.statusBarOn(), c.barOnBefore ? 0 : 1);
    EXPECT_EQ(top, c.expectedTop);
    EXPECT_EQ(bottom, 25);
    EXPECT_EQ(pc::ConsoleWhereX(), 7);
    EXPECT_EQ(pc::ConsoleWhereY(), c.expectedRow);
    if (c.barOnBefore) {
        EXPECT_EQ(ScreenText(1, 1, 80), std::string(80, ' '));
        // The last cell of row 2 shows that the blanking, black on black, reached the end of the
        // bar.
        EXPECT_EQ(CellAttribute(2, 80), 0x00);
    } else {
        EXPECT_EQ(ScreenText(1, 1, 10), "Ann Caller") << "text in rows 1 and 2 overwritten by the bar";
        // Column 29 belongs to no field, so blue here means the whole bar was filled and not just
        // its fields drawn.
        EXPECT_EQ(CellAttribute(2, 29), kBarAttribute);
    }
}

// Hiding turns window row 10 into 10 + 2 = 12, and showing turns 12 into 12 - 2 = 10. Screen rows
// 1 and 2 disappear under the bar, so there the row number stays and the cursor moves to screen
// row 3 or 4.
INSTANTIATE_TEST_SUITE_P(Cases, StatusBarToggle,
                         testing::Values(ToggleCase{"HideOnScreenRow12", true, 10, 12, 1},
                                         ToggleCase{"ShowOnScreenRow12", false, 12, 10, 3},
                                         ToggleCase{"ShowOnScreenRow1", false, 1, 1, 3},
                                         ToggleCase{"ShowOnScreenRow2", false, 2, 2, 3},
                                         ToggleCase{"ShowOnBottomRow", false, 25, 23, 3}),
                         [](const testing::TestParamInfo<ToggleCase>& info) { return std::string(info.param.name); });

// Text that follows F10 showing the bar never lands on it: a tracked cursor
// on rows 1 and 2 moves below the bar with the console cursor.
TEST_F(StatusBar, TextAfterShowingTheBarNeverLandsOnIt) {
    const struct {
        uint8_t row, textRow;
    } cases[] = {{1, 3}, {2, 4}, {12, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.row));
        // The previous round left the bar shown and the window at row 3, so each round goes back
        // to the full window first.
        door.doorInfo.statusBarOn() = 0;
        pc::ConsoleSetWindow(1, 1, 80, 25);
        pc::ConsoleClearWindow();
        door.cursorX = 7;
        door.cursorY = c.row;
        PutColourText("xy");  // the cursor ends at column 9 of its row
        hostpc::keyboard::PushExtendedKey(68);  // F10
        EXPECT_EQ(PollKey(), 0);
        PutColourText("ab");
        EXPECT_EQ(ScreenText(1, 1, 10), "Ann Caller") << "the bar is intact";
        EXPECT_EQ(CellAttribute(2, 9), kBarAttribute);
        EXPECT_EQ(ScreenText(c.textRow, 9, 2), "ab");
        // The tracked row counts from the top of the screen, not of the window: row 12 stays 12
        // although the console's own row becomes 10.
        EXPECT_EQ(door.cursorY, c.textRow);
    }
}

// On a screen of more than 25 rows the hidden bar gives the window rows 1
// to 25, and showing it uses rows 3 to the screen's last.
TEST_F(StatusBar, OnATallerScreenHidingTheBarGivesRows1To25) {
    // The console is reset after the row count changes, and the door's own `screenRows` is set to
    // match before the window is applied.
    hostpc::test::SetTextRows(50);
    console::ConsoleReset();
    door.screenRows = 50;
    door.doorInfo.statusBarOn() = 1;
    ApplyWindow();
    uint8_t left, top, right, bottom;
    pc::ConsoleGetWindow(left, top, right, bottom);
    ASSERT_EQ(bottom, 50);
    pc::ConsoleGotoXY(7, 10);  // screen row 12
    hostpc::keyboard::PushExtendedKey(68);  // F10: hidden
    EXPECT_EQ(PollKey(), 0);
    pc::ConsoleGetWindow(left, top, right, bottom);
    EXPECT_EQ(std::make_pair(top, bottom), std::make_pair(uint8_t{1}, uint8_t{25}));
    EXPECT_EQ(std::make_pair(pc::ConsoleWhereX(), pc::ConsoleWhereY()), std::make_pair(uint8_t{7}, uint8_t{12}));
    hostpc::keyboard::PushExtendedKey(68);  // F10: shown again
    EXPECT_EQ(PollKey(), 0);
    pc::ConsoleGetWindow(left, top, right, bottom);
    EXPECT_EQ(std::make_pair(top, bottom), std::make_pair(uint8_t{3}, uint8_t{50}));
    // Puts the 25-row screen back, so that the taller one is not left behind.
    hostpc::test::SetTextRows(25);
    console::ConsoleReset();
}

// Unlike F10, ApplyWindow keeps the row number and not the screen cell: row 6 stays 6 in a window
// that now starts at row 3, which is screen row 8.
TEST_F(StatusBar, ApplyWindowKeepsTheWindowRelativeCursor) {
    pc::ConsoleGotoXY(4, 6);
    door.doorInfo.statusBarOn() = 1;
    ApplyWindow();
    uint8_t left, top, right, bottom;
    pc::ConsoleGetWindow(left, top, right, bottom);
    EXPECT_EQ(top, 3);
    EXPECT_EQ(pc::ConsoleWhereX(), 4);
    EXPECT_EQ(pc::ConsoleWhereY(), 6);
}

}  // namespace
}  // namespace control_test
