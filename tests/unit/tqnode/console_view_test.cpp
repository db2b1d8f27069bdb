// tqnode console between a door's console socket and the sysop's terminal:
// what the terminal shows (rendered by libvterm as an xterm-like UTF-8
// terminal), and which PC keys the sysop's typing sends to the door.
#include "tools/tqnode/commands/console_view.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <string>
#include <vector>

#include "platform/host/console_link.h"
#include "platform/host/cp437.h"
#include "platform/host/keyboard.h"

namespace tqnode {
namespace {

using hostpc::consolelink::AppendMessage;
using hostpc::consolelink::KeyboardState;
using hostpc::consolelink::MessageReader;
using hostpc::consolelink::MessageType;

// Nanoseconds in a millisecond. The view takes its times in nanoseconds, so 100 * kMs is a tenth
// of a second.
constexpr uint64_t kMs = 1000000;
// The PC's colour number for each ANSI one. The two orders have red and blue swapped: ANSI 1 (red)
// is PC 4, and ANSI 4 (blue) is PC 1.
constexpr int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The sysop's terminal: libvterm, UTF-8, 80 columns and `rows` rows.
class SysopTerminal {
public:
    // Bold must not brighten a colour by itself here. A bright foreground therefore counts only
    // when the view sends a bright colour, which arrives as index 8 to 15.
    explicit SysopTerminal(int rows) : rows_(rows) {
        vt_ = vterm_new(rows, 80);
        vterm_set_utf8(vt_, 1);
        screen_ = vterm_obtain_screen(vt_);
        state_ = vterm_obtain_state(vt_);
        vterm_screen_reset(screen_, 1);
        vterm_state_set_bold_highbright(state_, 0);
    }
    // The screen and the state belong to vt_ and are freed along with it, so they need no release
    // of their own.
    ~SysopTerminal() { vterm_free(vt_); }
    void Receive(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
    char32_t Glyph(int row, int column) const { return Cell(row, column).chars[0]; }
    // The PC attribute the cell's SGR colours stand for.
    uint8_t Attribute(int row, int column) const {
        // White on red arrives as foreground 15 and background 1, which gives 7 | 8 | (4 << 4) =
        // 0x4F. Colours that are not indexed, such as the terminal's defaults, count as light grey
        // on black. The background keeps only three bits, because the top bit of a PC attribute
        // means blinking.
        VTermScreenCell cell = Cell(row, column);
        int fg = VTERM_COLOR_IS_INDEXED(&cell.fg) ? cell.fg.indexed.idx : 7;
        int bg = VTERM_COLOR_IS_INDEXED(&cell.bg) ? cell.bg.indexed.idx : 0;
        uint8_t attribute = static_cast<uint8_t>(kAnsiToPc[fg & 7] | (fg >= 8 ? 8 : 0) | (kAnsiToPc[bg & 7] << 4));
        if (cell.attrs.blink) attribute |= 0x80;
        return attribute;
    }
    bool Reverse(int row, int column) const { return Cell(row, column).attrs.reverse; }
    std::string Row(int row) const {
        std::string text;
        for (int column = 1; column <= 80; ++column) {
            // A cell that nothing was written to has glyph 0. It becomes a space, so that a row is
            // 80 glyphs long and can be searched as text.
            char32_t c = Glyph(row, column);
            hostpc::AppendUtf8(text, c ? c : U' ');
        }
        return text;
    }
    std::pair<int, int> Cursor() const {
        VTermPos pos;
        vterm_state_get_cursorpos(state_, &pos);
        return {pos.row + 1, pos.col + 1};
    }

private:
    // Rows and columns count from 1 throughout this class, as in terminal sequences, while
    // libvterm counts from 0. The conversion is done here and in Cursor() only.
    VTermScreenCell Cell(int row, int column) const {
        VTermScreenCell cell{};
        vterm_screen_get_cell(screen_, VTermPos{row - 1, column - 1}, &cell);
        return cell;
    }
    int rows_;
    VTerm* vt_;
    VTermScreen* screen_;
    VTermState* state_;
};

// The door's first message, whose payload is a single version byte. A test can pass another
// version to see it refused.
std::string Hello(uint8_t version = hostpc::consolelink::kVersion) {
    std::string out;
    AppendMessage(out, MessageType::Hello, &version, 1);
    return out;
}

std::string Keyboard(KeyboardState state) {
    std::string out;
    const auto byte = static_cast<uint8_t>(state);
    AppendMessage(out, MessageType::Keyboard, &byte, 1);
    return out;
}

std::string Screen(const hostpc::ScreenPicture& picture) {
    std::string out;
    hostpc::consolelink::AppendScreen(out, picture);
    return out;
}

// A cell holds the attribute in its high byte and the code page 437 character in its low byte:
// 0x0720 is a space in light grey on black, and 0x1F41 an "A" in bright white on blue. The rows,
// the columns and the cursor count from 0 here, unlike in SysopTerminal.
hostpc::ScreenPicture SamplePicture() {
    hostpc::ScreenPicture picture;
    for (auto& row : picture.cells)
        for (uint16_t& cell : row) cell = 0x0720;
    const std::string top = "Ada Lindqvist";
    for (size_t i = 0; i < top.size(); ++i) picture.cells[0][i] = static_cast<uint16_t>(0x1F00 | top[i]);
    picture.cells[5][20] = 0x8E01;  // a blinking yellow smiley: control bytes show as their glyphs
    picture.cells[15][79] = 0x4FDB;  // a full block, white on red, in the last column
    picture.cursorRow = 5;
    picture.cursorColumn = 30;
    return picture;
}

// The view's output is added to the end of toTerminal, so one string can gather Begin() and
// several feeds. A test that wants the effect of one feed alone has to clear the string first.
ConsoleView::DoorSays Feed(ConsoleView& view, const std::string& bytes, std::string& toTerminal, uint64_t nowNs = 0) {
    return view.FromDoor(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), nowNs, toTerminal);
}

// The Keys messages a view produced, as one string of PC key bytes.
std::string KeysIn(const std::string& toDoor) {
    // Reads back what the view sent, checking that each message is a Keys message within the size
    // limit. The payloads are joined, so a test does not depend on how the keys were divided into
    // messages. The string passed in is not used up and can be read again later.
    MessageReader reader(hostpc::consolelink::kMaxPayload);
    reader.Feed(reinterpret_cast<const uint8_t*>(toDoor.data()), toDoor.size());
    std::string keys;
    MessageType type;
    std::string payload;
    while (reader.Next(type, payload) == MessageReader::Result::Message) {
        EXPECT_EQ(type, MessageType::Keys);
        EXPECT_LE(payload.size(), hostpc::consolelink::kMaxKeysPayload);
        keys += payload;
    }
    return keys;
}

class ConsoleViewTest : public ::testing::Test {
protected:
    // The terminal type is set for the keyboard code as a whole and not for one view, so it is set
    // before each test makes its view.
    void SetUp() override { hostpc::keyboard::UseTerminalType("xterm"); }
};

// Compares the door's 25 rows and leaves any status row below them alone. The first wrong cell
// ends the comparison, including the cursor check, so that a shifted picture does not report 2000
// failures. ASSERT leaves only this helper, and the calling test goes on.
void ExpectTerminalShows(const SysopTerminal& terminal, const hostpc::ScreenPicture& picture) {
    for (int row = 1; row <= 25; ++row)
        for (int column = 1; column <= 80; ++column) {
            const uint16_t cell = picture.cells[row - 1][column - 1];
            SCOPED_TRACE("row " + std::to_string(row) + " column " + std::to_string(column));
            ASSERT_EQ(terminal.Glyph(row, column), hostpc::Cp437Glyph(static_cast<uint8_t>(cell & 0xFF)));
            ASSERT_EQ(terminal.Attribute(row, column), cell >> 8);
        }
    EXPECT_EQ(terminal.Cursor(), std::make_pair(picture.cursorRow + 1, picture.cursorColumn + 1));
}

TEST_F(ConsoleViewTest, TheWholeScreenAtOnceThenOnlyWhatChanged) {
    ConsoleView view("node 3", false);
    // One row more than the door's 25, which is what makes room for the status row.
    view.SetTerminalSize(26, 80);
    SysopTerminal terminal(26);
    std::string out = view.Begin();
    const hostpc::ScreenPicture picture = SamplePicture();
    ASSERT_EQ(Feed(view, Hello() + Keyboard(KeyboardState::Free) + Screen(picture), out), ConsoleView::DoorSays::Going);
    terminal.Receive(out);
    ExpectTerminalShows(terminal, picture);
    EXPECT_NE(terminal.Row(26).find("node 3 | nobody types"), std::string::npos) << terminal.Row(26);
    EXPECT_NE(terminal.Row(26).find("Ctrl-] detaches"), std::string::npos);
    EXPECT_TRUE(terminal.Reverse(26, 1));

    hostpc::ScreenPicture changed = picture;
    changed.cells[10][10] = 0x0241;  // one green A
    // Cleared so that the size below measures only the update. The terminal keeps what it already
    // shows, so comparing the whole picture again also proves that the other cells were left
    // alone.
    out.clear();
    Feed(view, Screen(changed), out);
    EXPECT_LT(out.size(), 60u) << "one cell and the cursor, not the whole screen again";
    terminal.Receive(out);
    ExpectTerminalShows(terminal, changed);
}

TEST_F(ConsoleViewTest, MessagesSplitAnywhereShowTheSame) {
    ConsoleView view("node 3", false);
    SysopTerminal terminal(25);
    std::string out = view.Begin();
    const std::string bytes = Hello() + Keyboard(KeyboardState::Yours) + Screen(SamplePicture());
    // Feeding single bytes cuts each header and payload at every possible place. An unfinished
    // message must count as Going, never as Garbled.
    for (char byte : bytes) ASSERT_EQ(Feed(view, std::string(1, byte), out), ConsoleView::DoorSays::Going);
    terminal.Receive(out);
    ExpectTerminalShows(terminal, SamplePicture());
    EXPECT_EQ(view.Keyboard(), KeyboardState::Yours);
}

// The door's picture needs all 25 rows, so a status row would cover one of them. The word
// "detaches" from its Ctrl-] hint is the sign that one was drawn.
TEST_F(ConsoleViewTest, AFittingTerminalWithoutASpareRowHasNoStatusRow) {
    ConsoleView view("node 3", false);
    view.SetTerminalSize(25, 80);
    std::string out = view.Begin();
    Feed(view, Hello() + Keyboard(KeyboardState::Taken) + Screen(SamplePicture()), out);
    EXPECT_EQ(out.find("detaches"), std::string::npos);
}

// Keys without a character are two bytes, a zero and then the scan code: F1 is 0 and 0x3B. The
// strings that hold them need an explicit length, because a plain literal would end at the zero.
TEST_F(ConsoleViewTest, TheSysopsKeysBecomePcKeys) {
    const struct {
        const char* name;
        std::string typed;
        std::string keys;  // as the BIOS keyboard buffer holds them
    } cases[] = {
        {"letters and Enter", "hi\r", "hi\r"},
        {"F1 (SS3 form)", "\x1bOP", std::string("\0\x3b", 2)},
        {"F10", "\x1b[21~", std::string("\0\x44", 2)},
        {"Alt-C", "\x1b" "c", std::string("\0\x2e", 2)},
        {"PgUp and PgDn", "\x1b[5~\x1b[6~", std::string("\0\x49\0\x51", 4)},
        {"Shift-F1", "\x1b[1;2P", std::string("\0\x54", 2)},
        {"Ctrl-C and Ctrl-X are keys", "\x03\x18", "\x03\x18"},
        {"a UTF-8 letter as CP437", "\xc3\xa6", "\x91"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleView view("node 1", false);
        std::string toDoor, toTerminal;
        EXPECT_TRUE(view.FromTerminal(reinterpret_cast<const uint8_t*>(c.typed.data()), c.typed.size(), 0, toDoor,
                                      toTerminal));
        // Gives the view a later moment at which to send whatever it still holds back, as it does
        // with an Esc that might start a sequence.
        view.Service(100 * kMs, toDoor);
        EXPECT_EQ(KeysIn(toDoor), c.keys);
    }
}

TEST_F(ConsoleViewTest, ALoneEscIsTheEscKeyOnceItHasWaited) {
    ConsoleView view("node 1", false);
    std::string toDoor, toTerminal;
    const uint8_t esc = 0x1b;
    view.FromTerminal(&esc, 1, 0, toDoor, toTerminal);
    EXPECT_EQ(KeysIn(toDoor), "") << "it may still become a function key";
    // UINT64_MAX means that nothing is waiting. With an Esc held back there must be a real
    // deadline, and calling Service at exactly that time has to be enough to release it.
    ASSERT_NE(view.NextDeadlineNs(), UINT64_MAX);
    view.Service(view.NextDeadlineNs(), toDoor);
    EXPECT_EQ(KeysIn(toDoor), "\x1b");
}

TEST_F(ConsoleViewTest, CtrlBracketDetachesAndTheKeysBeforeItStillGo) {
    ConsoleView view("node 1", false);
    std::string toDoor, toTerminal;
    // The literal is split because "c" and "d" are hex digits and would otherwise be read as part
    // of the \x1d escape, which is Ctrl-].
    const std::string typed = "ab\x1d" "cd";
    // False tells the caller to detach. What was typed after Ctrl-] is dropped, so "cd" never
    // reaches the door.
    EXPECT_FALSE(view.FromTerminal(reinterpret_cast<const uint8_t*>(typed.data()), typed.size(), 0, toDoor, toTerminal));
    EXPECT_EQ(KeysIn(toDoor), "ab");
}

TEST_F(ConsoleViewTest, AWatchingConsoleSendsNoKeys) {
    ConsoleView view("node 1", true);
    view.SetTerminalSize(26, 80);
    std::string out = view.Begin(), toDoor;
    // The keyboard is free, so it is the view's watching mode that holds the keys back and not
    // another sysop. Typing still returns true, as it does not end the session.
    Feed(view, Hello() + Keyboard(KeyboardState::Free), out);
    const std::string typed = "\x1bOPhello";
    EXPECT_TRUE(view.FromTerminal(reinterpret_cast<const uint8_t*>(typed.data()), typed.size(), 0, toDoor, out));
    view.Service(100 * kMs, toDoor);
    EXPECT_EQ(toDoor, "");
    SysopTerminal terminal(26);
    terminal.Receive(out);
    EXPECT_NE(terminal.Row(26).find("watching, your keys are not sent"), std::string::npos) << terminal.Row(26);
}

TEST_F(ConsoleViewTest, TheStatusRowTellsWhoTypes) {
    const struct {
        const char* name;
        KeyboardState state;
        bool typed;
        const char* shown;
    } cases[] = {
        {"free", KeyboardState::Free, false, "nobody types: a key takes the keyboard"},
        {"ours", KeyboardState::Yours, true, "you have the keyboard"},
        {"another's", KeyboardState::Taken, false, "another sysop types, you watch"},
        {"another's, and we typed", KeyboardState::Taken, true, "another sysop types: your keys were not sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleView view("node 2", false);
        // Larger than needed in both directions: the status row must still be directly below the
        // door's screen, in row 26, and not at the bottom of the terminal.
        view.SetTerminalSize(30, 100);
        std::string out = view.Begin(), toDoor;
        Feed(view, Hello() + Keyboard(c.state) + Screen(SamplePicture()), out);
        // Typed after the door has told who has the keyboard, since the row changes its wording
        // only for keys that were typed while another sysop holds it.
        if (c.typed) view.FromTerminal(reinterpret_cast<const uint8_t*>("x"), 1, 0, toDoor, out);
        SysopTerminal terminal(30);
        terminal.Receive(out);
        EXPECT_NE(terminal.Row(26).find(c.shown), std::string::npos) << terminal.Row(26);
        EXPECT_EQ(terminal.Cursor(), std::make_pair(6, 31)) << "the door's cursor stays where the door put it";
    }
}

// A message is a type letter, a two-byte length with the low byte first, and the payload: "X", 5,
// 0, "full!" makes 8 bytes. Refused means that the door or its version turns us away, with a
// reason to show; Garbled means that the bytes break the protocol. A length of 65535 is rejected
// from the header alone, without waiting for the payload.
TEST_F(ConsoleViewTest, WhatIsNoConsoleOfThisKind) {
    const struct {
        const char* name;
        std::string bytes;
        ConsoleView::DoorSays says;
        const char* reason;
    } cases[] = {
        {"the door refuses", Hello() + std::string("X\x05\0full!", 8), ConsoleView::DoorSays::Refused, "full!"},
        {"another version", Hello(2), ConsoleView::DoorSays::Refused, "version 2"},
        {"no hello first", Keyboard(KeyboardState::Free), ConsoleView::DoorSays::Garbled, ""},
        {"a screen of another size", Hello() + std::string("S\x02\0ab", 5), ConsoleView::DoorSays::Garbled, ""},
        {"a length beyond any message", std::string("H\xff\xff", 3), ConsoleView::DoorSays::Garbled, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleView view("node 1", false);
        std::string out;
        EXPECT_EQ(Feed(view, c.bytes, out), c.says);
        EXPECT_NE(view.Reason().find(c.reason), std::string::npos) << view.Reason();
    }
}

TEST_F(ConsoleViewTest, BellsAtMostTenASecond) {
    ConsoleView view("node 1", false);
    std::string out, bell;
    AppendMessage(bell, MessageType::Bell, nullptr, 0);
    Feed(view, Hello(), out);
    // The gap of 100 ms counts from the last bell that rang, not from the last that arrived. The
    // one at 1100 rings because 1000 was the last heard, although 1099 came just before it.
    const struct {
        uint64_t atMs;
        bool rung;
    } bells[] = {{1000, true}, {1050, false}, {1099, false}, {1100, true}, {1500, true}};
    for (const auto& b : bells) {
        SCOPED_TRACE(b.atMs);
        out.clear();
        Feed(view, bell, out, b.atMs * kMs);
        EXPECT_EQ(out.find('\a') != std::string::npos, b.rung);
    }
}

// The farewell goes into the first row that the door's picture leaves free. The sample's last used
// row is 16, which gives row 17, or row 26 where there was a status row to replace.
TEST_F(ConsoleViewTest, LeavingPutsTheShellBelowTheScreen) {
    const struct {
        const char* name;
        int rows;
        bool picture;
        std::pair<int, int> farewellAt;
    } cases[] = {
        {"in the status row", 27, true, {26, 1}},
        {"below the last row used, with no status row", 25, true, {17, 1}},
        {"before any screen came", 25, false, {1, 1}},
        {"the whole screen used, no spare row", 25, true, {24, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleView view("node 1", false);
        view.SetTerminalSize(c.rows, 80);
        std::string out = view.Begin();
        hostpc::ScreenPicture picture = SamplePicture();
        // Row 24 marks the one case whose bottom row is filled. The cursor has to end on the row
        // after the farewell, so on a 25-row terminal the farewell can stand no lower than row 24.
        const bool bottomUsed = c.farewellAt.first == 24;
        if (bottomUsed) picture.cells[24][0] = 0x0741;
        Feed(view, Hello() + (c.picture ? Screen(picture) : ""), out);
        out += view.Leave("bye");
        SysopTerminal terminal(c.rows);
        terminal.Receive(out);
        const int row = c.farewellAt.first;  // with the bottom row used, after one row scrolled away
        EXPECT_EQ(terminal.Row(row).substr(0, 3), "bye") << terminal.Row(row);
        EXPECT_EQ(terminal.Cursor(), std::make_pair(row + 1, 1));
        if (c.rows > 25) {
            EXPECT_EQ(terminal.Row(26).find("detaches"), std::string::npos) << "the status row is gone";
        }
        // The block in the sample's last column is still at row 16, column 80, which shows that
        // the picture was neither cleared nor scrolled. With the bottom row used the picture has
        // moved up, so that case is left out.
        if (c.picture && !bottomUsed) {
            EXPECT_EQ(terminal.Glyph(16, 80), U'\u2588') << "the door's screen stays";
        }
    }
}

}  // namespace
}  // namespace tqnode
