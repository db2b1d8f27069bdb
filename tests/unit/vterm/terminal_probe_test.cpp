// The probe that finds a caller's terminal without its word for it, put to
// libvterm as an xterm and as a BBS terminal, and the telnet line that asks
// a handed-over caller without negotiating anything again.
#include "tools/tqnode/callers/terminal_probe.h"

#include <gtest/gtest.h>

#include "tests/unit/vterm/caller_terminal.h"
#include "tools/tqnode/callers/raw_line.h"
#include "tools/tqnode/callers/telnet_line.h"

namespace tqnode {
namespace {

using vterm_test::CallerTerminal;
using vterm_test::Emulation;

// Plain char, so that a braced list of these builds a std::string by its initializer-list
// constructor, which keeps a zero byte that a C string literal would end at.
constexpr char IAC = '\xFF', SB = '\xFA', SE = '\xF0', WILL = '\xFB', WONT = '\xFC', DO = '\xFD', TTYPE = '\x18';

// Hands the line bytes as if just read from the caller and returns what it lets through as typing.
// A false from Receive fails the test but does not stop it, so the checks after it still report.
std::string Typed(CallerLine& line, const std::string& bytes) {
    std::string typed;
    EXPECT_TRUE(line.Receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), typed));
    return typed;
}

// Plays both ends: what the line sends goes to the emulated terminal, and what that terminal
// answers goes back to the line.
TEST(TerminalProbe, TellsAnXtermFromABbsTerminalAndLeavesNoTrace) {
    struct Case {
        const char* name;
        Emulation emulation;
        Profile found;
    };
    const Case cases[] = {
        {"an xterm in UTF-8", Emulation::kXterm, {TerminalKind::Xterm, Charset::Utf8}},
        {"a BBS terminal in code page 437", Emulation::kBbs, {TerminalKind::Bbs, Charset::Cp437}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallerTerminal terminal(c.emulation);
        // Something on the screen, the cursor somewhere in it.
        const std::string before = c.emulation == Emulation::kXterm ? "\x1b[2J\x1b[H" : "\x1b[2J";
        // The ten characters start in column 70 and end in column 79, so the last two lie where
        // the probe writes and only "shown he" is left of them. Row 12, column 34 is away from
        // everything the probe touches, so a cursor not put back shows up.
        terminal.Receive(before + "\x1b[1;70Hshown here\x1b[12;34H");
        RawLine line({});
        line.StartHandedOver();
        terminal.Receive(line.Output());
        EXPECT_TRUE(line.AwaitingTerminalType());
        std::string answers = terminal.TakeAnswers();
        // The typed a and b stand directly against the report on both sides: a filter that takes
        // one byte too many or too few changes "ab".
        EXPECT_EQ(Typed(line, "a" + answers + "b"), "ab") << "the report is not typed";
        EXPECT_FALSE(line.AwaitingTerminalType());
        EXPECT_EQ(line.Chosen(), c.found);
        // The screen as it was but for columns 78 to 80 of row 1, the
        // cursor back.
        EXPECT_EQ(terminal.RowText(1), std::string(69, ' ') + "shown he   ");
        // A terminal that wraps at once goes on in row 2 during the probe, so this row too must be
        // blank again.
        EXPECT_EQ(terminal.RowText(2), std::string(80, ' '));
        EXPECT_EQ(terminal.CursorRow(), 12);
        EXPECT_EQ(terminal.CursorColumn(), 34);
    }
}

// Drives the probe's filter without a line around it. The row and column in the report decide: row
// 1 column 79 and row 1 column 80 are the xterm answers, and any other place means a BBS terminal.
TEST(TerminalProbe, TakesOnlyTheReport) {
    struct Case {
        const char* name;
        // Each string is one call of Filter, so a case can cut a report at any byte.
        std::vector<std::string> reads;
        std::string passed;
        // Empty when no report was taken, which differs from having found a BBS terminal.
        std::optional<Profile> found;
    };
    const Profile xterm{TerminalKind::Xterm, Charset::Utf8}, cp437Xterm{TerminalKind::Xterm, Charset::Cp437},
        bbs{TerminalKind::Bbs, Charset::Cp437};
    const std::vector<Case> cases = {
        {"column 79: UTF-8", {"\x1b[1;79R"}, "", xterm},
        {"column 80: code page 437, the wrap deferred", {"\x1b[1;80R"}, "", cp437Xterm},
        {"row 2: a BBS terminal", {"\x1b[2;1R"}, "", bbs},
        {"anywhere else: a BBS terminal", {"\x1b[7;3R"}, "", bbs},
        {"split across reads", {"x\x1b", "[1", ";7", "9Ry"}, "xy", xterm},
        {"an arrow key passes", {"\x1b[A\x1b[1;79R"}, "\x1b[A", xterm},
        {"a key like the report's start passes", {"\x1b[1;5A"}, "\x1b[1;5A", std::nullopt},
        {"ESC twice", {"\x1b\x1b[1;79R"}, "\x1b", xterm},
        {"a number too long is no report", {"\x1b[123456;1R"}, "\x1b[123456;1R", std::nullopt},
        {"only the first report", {"\x1b[1;79R\x1b[2;1R"}, "\x1b[2;1R", xterm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalProbe probe;
        // Arms the filter; without this call a report passes like any key, as the end of this test
        // shows.
        probe.Asked();
        std::string passed;
        // `passed` gathers over all reads. Bytes held back as a possible start of a report must
        // therefore come out in their old order once they turn out to be something else: ESC [ 1 ;
        // 5 looks like a report until the A arrives.
        for (const std::string& read : c.reads) probe.Filter(read, passed);
        EXPECT_EQ(passed, c.passed);
        EXPECT_EQ(probe.Found(), c.found);
    }
    TerminalProbe notAsked;
    std::string passed;
    notAsked.Filter("\x1b[1;79R", passed);
    EXPECT_EQ(passed, "\x1b[1;79R") << "no question, no answer taken";
}

TEST(TelnetLine, AHandedOverCallerIsAskedWithoutNegotiatingAgain) {
    struct Case {
        const char* name;
        // Given in one read, so a type of neither kind and the probe's report after it are handled
        // in a single Receive.
        std::string answer;  // the client's, to the request and the probe
        bool awaiting;       // still, after the answer
        Profile chosen;
    };
    // The braces matter: the subnegotiation has a zero byte (IS) before the type's name, and it
    // has to stay in the string.
    const std::string terminalIs = std::string{IAC, SB, TTYPE, '\0'};
    const std::string end{IAC, SE};
    const Case cases[] = {
        {"the client tells its type", terminalIs + "XTERM-256COLOR" + end, false,
         {TerminalKind::Xterm, Charset::Utf8}},
        {"a BBS terminal tells its type", terminalIs + "syncterm" + end, false, {TerminalKind::Bbs, Charset::Cp437}},
        {"a type of neither kind, the probe decides", terminalIs + "ANSI" + end + "\x1b[1;79R", false,
         {TerminalKind::Xterm, Charset::Utf8}},
        {"the client never agreed: the probe answers for it", "\x1b[2;1R", false,
         {TerminalKind::Bbs, Charset::Cp437}},
        {"nothing answers", "", true, {TerminalKind::Bbs, Charset::Cp437}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetLine line({});
        line.StartHandedOver();
        // The same subnegotiation with 1 (SEND) asks for the type. No DO goes before it, as the
        // option was settled before the caller was handed over.
        const std::string request{IAC, SB, TTYPE, '\x01', IAC, SE};
        // Both questions go out together, without waiting for the first to fail, so a client that
        // ignores the telnet request can still be told by its report.
        EXPECT_EQ(line.Output(), request + std::string(TerminalProbe::Question()));
        // Emptied so that the last check of the loop sees only what the answer brings about.
        line.Output().clear();
        EXPECT_TRUE(line.AwaitingTerminalType());
        EXPECT_EQ(Typed(line, c.answer), "");
        EXPECT_EQ(line.AwaitingTerminalType(), c.awaiting);
        // Holds also while the line still waits: until an answer comes, the choice is a BBS
        // terminal in code page 437.
        EXPECT_EQ(line.Chosen(), c.chosen);
        EXPECT_EQ(line.Output().find(IAC), std::string::npos) << "nothing negotiated in answer";
    }
    // --terminal bbs or xterm: nothing is asked.
    TelnetLine forced({TerminalKind::Bbs, Charset::Auto});
    forced.StartHandedOver();
    EXPECT_EQ(forced.Output(), "");
    EXPECT_FALSE(forced.AwaitingTerminalType());
}

// Here the line negotiates from the start, and the probe is held back until the client's reply has
// turned out to be of no use.
TEST(TelnetLine, ACallerWhoTellsNoUsefulTypeIsProbed) {
    struct Case {
        const char* name;
        std::string reply;
        bool probed;
    };
    const Case cases[] = {
        {"refuses the terminal type", std::string{IAC, WONT, TTYPE}, true},
        {"a type of neither kind", std::string{IAC, WILL, TTYPE, IAC, SB, TTYPE, '\0'} + "UNKNOWN" + std::string{IAC, SE},
         true},
        {"an xterm", std::string{IAC, WILL, TTYPE, IAC, SB, TTYPE, '\0'} + "xterm" + std::string{IAC, SE}, false},
        {"a BBS terminal", std::string{IAC, WILL, TTYPE, IAC, SB, TTYPE, '\0'} + "SyncTERM" + std::string{IAC, SE},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetLine line({});
        line.Start();
        EXPECT_NE(line.Output().find(std::string{IAC, DO, TTYPE}), std::string::npos);
        // Drops the opening negotiation, so the search for the question below looks only at what
        // the reply caused.
        line.Output().clear();
        Typed(line, c.reply);
        // The question must be there exactly when the case says so: a known type must not be
        // followed by a needless probe.
        EXPECT_EQ(line.Output().find(TerminalProbe::Question()) != std::string::npos, c.probed);
        EXPECT_EQ(line.AwaitingTerminalType(), c.probed);
        if (c.probed) {
            // The report settles it even for the client that refused to tell its type: column 79
            // of row 1 makes it an xterm.
            Typed(line, "\x1b[1;79R");
            EXPECT_FALSE(line.AwaitingTerminalType());
            EXPECT_EQ(line.Chosen().terminal, TerminalKind::Xterm);
        }
    }
}

}  // namespace
}  // namespace tqnode
