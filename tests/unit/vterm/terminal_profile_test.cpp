// The terminal profile: a BBS terminal's byte stream, run through the xterm
// profile and shown by libvterm as the xterm it is, must leave the screen a
// BBS terminal shows for the raw stream: every cell, its colours and the
// cursor. The BBS profile must leave the bytes alone.
#include "tools/tqnode/callers/terminal_profile.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "caller_terminal.h"

namespace tqnode {
namespace {

using vterm_test::CallerTerminal;
using vterm_test::Emulation;

constexpr Profile kXtermUtf8{TerminalKind::Xterm, Charset::Utf8};
constexpr Profile kBbsCp437{TerminalKind::Bbs, Charset::Cp437};

// The first cell where the two screens differ, or the cursor, or "".
std::string FirstDifference(const CallerTerminal& bbs, const CallerTerminal& xterm) {
    // Rows and columns count from 1, as in a cursor position sequence.
    for (int row = 1; row <= CallerTerminal::kRows; ++row) {
        for (int column = 1; column <= CallerTerminal::kColumns; ++column) {
            vterm_test::Cell a = bbs.At(row, column), b = xterm.At(row, column);
            if (a.glyph == b.glyph && a.attribute == b.attribute) continue;
            std::ostringstream text;
            // The casts make the glyph and the attribute print as numbers. std::hex stays in force
            // once set, so the attributes come out in hexadecimal too, while row and column,
            // written before it, are decimal.
            text << "row " << row << " column " << column << ": BBS U+" << std::hex << uint32_t(a.glyph) << "/"
                 << int(a.attribute) << ", xterm U+" << uint32_t(b.glyph) << "/" << int(b.attribute);
            return text.str();
        }
    }
    // Looked at only when all cells agree, so a wrong picture is reported before a wrong cursor.
    if (bbs.CursorRow() != xterm.CursorRow() || bbs.CursorColumn() != xterm.CursorColumn())
        return "cursor: BBS " + std::to_string(bbs.CursorRow()) + "," + std::to_string(bbs.CursorColumn()) +
               ", xterm " + std::to_string(xterm.CursorRow()) + "," + std::to_string(xterm.CursorColumn());
    return "";
}

// The stream on a BBS terminal as it is, and through the profile on an
// xterm, given in pieces of `split` bytes (0: at once).
std::string Compare(const std::string& stream, size_t split = 0) {
    // The BBS terminal gets the raw stream and sets the standard; the xterm gets only what the
    // profile made of it.
    CallerTerminal bbs(Emulation::kBbs), xterm(Emulation::kXterm);
    bbs.Receive(stream);
    // One profile for all pieces: it has to remember the column and a half-read sequence from one
    // call to the next.
    TerminalProfile profile(kXtermUtf8);
    std::string out;
    // One more than the length gives a single pass over the whole stream and is never zero. With a
    // split of 3, seven bytes go in as 3, 3 and 1, since substr stops at the end.
    size_t step = split ? split : stream.size() + 1;
    for (size_t at = 0; at < stream.size(); at += step) profile.ToCaller(std::string_view(stream).substr(at, step), out);
    // The xterm gets the output in one go, so a difference between splits comes from the profile
    // and not from the emulator.
    xterm.Receive(out);
    return FirstDifference(bbs, xterm);
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// A stream is given as a std::string, built from literals and repeated characters; the name only
// labels a failure.
struct StreamCase {
    const char* name;
    std::string stream;
};

// Every case starts with a CR: until one, the profile does not know the
// column (a caller's terminal may hold anything before the BBS's first line).
const std::vector<StreamCase> kStreams = {
    {"a clear below login lines homes", "\rWelcome\r\nName: Ada\r\n\x1b[2JX"},
    {"a clear with its colours", "\r\x1b[0;34;44m\x1b[2J\x1b[1;33mtop left"},
    {"erase below does not home", "\r\x1b[5;5Habc\x1b[JX"},
    {"a full line then CR LF leaves an empty row", "\r" + Repeat('=', 80) + "\r\nnext"},
    {"column 80 by cursor position, then text", "\r\x1b[3;80HAB"},
    {"column 80 on the bottom row scrolls at once", "\r\x1b[1;1Htop\x1b[25;80HZ"},
    {"column 80 on the bottom row, then a cursor position", "\r\x1b[25;80HZ\x1b[10;10HY"},
    {"column 80, then cursor back", "\r\x1b[4;79Hab\x1b[2DX"},
    {"column 80, then backspace", "\r\x1b[4;79Hab\bX"},
    {"column 80, then erase to the end of the row", "\r\x1b[4;1H" + Repeat('x', 80) + "\x1b[44m\x1b[K"},
    {"column 80, then colours, then text", "\r\x1b[6;80HA\x1b[1;31mB"},
    {"column 80 through cursor forward", "\r\x1b[2;1H\x1b[79CAB"},
    {"a long text wraps row by row", "\r" + Repeat('a', 75) + Repeat('b', 80) + Repeat('c', 30) + "\r\n"},
    {"tabs up to the last column", "\r\tA\t\t\t\t\t\t\t\t\tB"},
    {"CP437 frame characters keep their columns", "\r\x1b[1;78H\xc9\xcd\xbb\xba"},
    {"a sequence cut off by ESC", "\r\x1b[1\x1b[3;80HAB"},
    {"ESC [ 2 J at the bottom of a full screen",
     "\r" + [] {
         // Thirty lines are more than the 25 rows hold, so the screen has scrolled and the cursor
         // is in the bottom row when the clear comes.
         std::string s;
         for (int i = 0; i < 30; ++i) s += "line " + std::to_string(i) + "\r\n";
         return s;
     }() + "\x1b[2J\x1b[1;80HA\x1b[1;1HB"},
};

// Each stream is run whole and then cut into pieces of 1, 2 and 3 bytes, which puts a cut inside
// every escape sequence at some point.
TEST(TerminalProfileTest, XtermShowsWhatABbsTerminalShows) {
    for (const StreamCase& c : kStreams) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Compare(c.stream), "");
        for (size_t split : {1, 2, 3}) EXPECT_EQ(Compare(c.stream, split), "") << "in pieces of " << split;
    }
}

// The same, on streams no one wrote by hand: printable text, CP437, line
// ends, backspaces, cursor positions and moves, colours, clears and erases,
// in random order (a fixed seed, so a failure is repeatable).
TEST(TerminalProfileTest, XtermShowsWhatABbsTerminalShowsForMixedStreams) {
    // The standard fixes the numbers this engine gives but not how a distribution turns them into
    // a range, so the same streams come back with the same standard library.
    std::mt19937 random(20240501);
    // Both ends are included.
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int round = 0; round < 300; ++round) {
        // The CR lets the profile know the column from the first byte on, as for the streams
        // above.
        std::string stream = "\r";
        int pieces = pick(5, 60);
        for (int i = 0; i < pieces; ++i) {
            // The range matches the case labels 0 to 11; a new kind of piece needs a higher upper
            // end here, or it is never drawn.
            switch (pick(0, 11)) {
            // Up to 120 letters, more than a row holds, so some runs wrap wherever they start.
            case 0: stream += std::string(static_cast<size_t>(pick(1, 120)), static_cast<char>(pick('A', 'Z'))); break;
            // One byte from the shades and frame characters of code page 437: it takes several
            // bytes in UTF-8 but a single column, so counting output bytes as columns would show
            // up.
            case 1: stream += static_cast<char>(pick(0xB0, 0xDF)); break;
            case 2: stream += "\r\n"; break;
            case 3: stream += "\b"; break;
            // Columns 70 to 80 only, so that the text after it often meets the right edge, where
            // the two terminals differ.
            case 4: stream += "\x1b[" + std::to_string(pick(1, 25)) + ";" + std::to_string(pick(70, 80)) + "H"; break;
            // Indexes the literal for the final letter: C forward, D back, A up, B down. A count
            // of 0 can come up as well.
            case 5: stream += "\x1b[" + std::to_string(pick(0, 9)) + "CDAB"[pick(0, 3)]; break;
            // Starts with a reset but names both colours, so the terminal's own default colours
            // are not left in force.
            case 6: stream += "\x1b[0;" + std::to_string(pick(30, 37)) + ";" + std::to_string(pick(40, 47)) + "m"; break;
            case 7: stream += "\x1b[1m"; break;
            case 8: stream += "\x1b[2J"; break;
            case 9: stream += "\x1b[K"; break;
            case 10: stream += "\r"; break;
            case 11: stream += "\n"; break;
            }
        }
        std::string difference = Compare(stream);
        // Stops at the first bad round; the round number tells which stream it was.
        ASSERT_EQ(difference, "") << "round " << round;
    }
}

// An xterm takes a form feed as a mere line feed, so the profile has to put a clear and a home in
// its place.
TEST(TerminalProfileTest, FormFeedClearsAndHomesOnAnXterm) {
    TerminalProfile profile(kXtermUtf8);
    std::string out;
    profile.ToCaller("\rabc\r\ndef\x0cX", out);
    CallerTerminal xterm(Emulation::kXterm);
    xterm.Receive(out);
    // X in column 1 shows that the cursor went home, and the blank second row, which held "def",
    // that the screen was cleared.
    EXPECT_EQ(xterm.RowText(1), "X" + std::string(79, ' '));
    EXPECT_EQ(xterm.RowText(2), std::string(80, ' '));
    EXPECT_EQ(xterm.CursorRow(), 1);
    EXPECT_EQ(xterm.CursorColumn(), 2);
}

// Bytes the profile has to pass exactly, and what it adds.
TEST(TerminalProfileTest, BytesForEachProfile) {
    // Compares the output byte for byte, not the screen, so an addition that changes nothing
    // visible fails here too.
    struct Case {
        const char* name;
        Profile profile;
        // Some literals are written in two parts, such as ESC followed by 7, because a hex escape
        // takes in every hex digit after it and would swallow the 7.
        std::string in, out;
    };
    std::string everyByte;
    // Counts in an int: an unsigned char would wrap to 0 after 255 and never end the loop.
    for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
    // The xterm cases show the additions: a home after a clear of the whole screen, CR LF after a
    // character in column 80, and grey or black for a colour that a reset leaves unset. ESC [ 0 ;
    // 33 m names a foreground but no background, so only ESC [ 40 m follows; ESC [ 0 ; 34 ; 44 m
    // names both and gets nothing.
    const Case cases[] = {
        {"BBS and CP437: every byte as it is, also in column 80", kBbsCp437, "\r" + Repeat('x', 85) + everyByte,
         "\r" + Repeat('x', 85) + everyByte},
        {"BBS and CP437: a clear stays a clear", kBbsCp437, "\x1b[2J\x0c", "\x1b[2J\x0c"},
        {"BBS and UTF-8: translated, nothing added", {TerminalKind::Bbs, Charset::Utf8},
         "\r\x1b[2J\x1b[1;80H\xdb", "\r\x1b[2J\x1b[1;80H\u2588"},
        {"xterm and CP437: habits kept, bytes not translated", {TerminalKind::Xterm, Charset::Cp437},
         "\x1b[2J\x1b[1;80H\xdb", "\x1b[2J\x1b[H\x1b[1;80H\xdb\r\n"},
        {"xterm: control bytes and DEL stay", kXtermUtf8, std::string("\x07\x7f\x00", 3), std::string("\x07\x7f\x00", 3)},
        {"xterm: column 79 does not wrap", kXtermUtf8, "\x1b[1;79HA", "\x1b[1;79HA"},
        {"xterm: a wrap only when the column is known", kXtermUtf8, Repeat('x', 81), Repeat('x', 81)},
        {"xterm: no wrap while ESC [ ? 7 l is in force", kXtermUtf8, "\x1b[?7l\x1b[1;80HA\x1b[?7h\x1b[1;80HB",
         "\x1b[?7l\x1b[1;80HA\x1b[?7h\x1b[1;80HB\r\n"},
        // A reset gives an xterm its own colours: grey on black follows.
        {"xterm: reset then bold", kXtermUtf8, "\x1b[0;1m", "\x1b[0;1m\x1b[37;40m"},
        {"xterm: an empty rendition is a reset", kXtermUtf8, "\x1b[m", "\x1b[m\x1b[37;40m"},
        {"xterm: reset and both colours", kXtermUtf8, "\x1b[0;34;44m", "\x1b[0;34;44m"},
        {"xterm: reset and a foreground", kXtermUtf8, "\x1b[0;33m", "\x1b[0;33m\x1b[40m"},
        {"xterm: default foreground alone", kXtermUtf8, "\x1b[39m", "\x1b[39m\x1b[37m"},
        {"xterm: no reset, nothing added", kXtermUtf8, "\x1b[1;31m\x1b[44m", "\x1b[1;31m\x1b[44m"},
        {"xterm: an indexed colour 0 is no reset", kXtermUtf8, "\x1b[38;5;0;48;5;0m", "\x1b[38;5;0;48;5;0m"},
        {"xterm: sub-parameters left alone", kXtermUtf8, "\x1b[0;4:3m", "\x1b[0;4:3m"},
        {"BBS: a reset as it is", kBbsCp437, "\x1b[0;1m", "\x1b[0;1m"},
        // libvterm has no ESC [ s and ESC [ u; xterm and its kin do.
        {"xterm: the column a restore brings back", kXtermUtf8, "\x1b[2;80H\x1b[s\x1b[9;9Hq\x1b[uA",
         "\x1b[2;80H\x1b[s\x1b[9;9Hq\x1b[uA\r\n"},
        {"xterm: ESC 7 and ESC 8 likewise", kXtermUtf8, "\x1b[2;80H\x1b" "7\x1b[9;9Hq\x1b" "8A",
         "\x1b[2;80H\x1b" "7\x1b[9;9Hq\x1b" "8A\r\n"},
        // An xterm erases by the first parameter alone; only a whole-screen
        // erase is a clear that homes.
        {"xterm: ESC [ 258 J is no clear", kXtermUtf8, "\x1b[258J", "\x1b[258J"},
        {"xterm: ESC [ 0 ; 2 J erases below only", kXtermUtf8, "\x1b[0;2J", "\x1b[0;2J"},
        {"xterm: ESC [ 0 2 J is a clear", kXtermUtf8, "\x1b[02J", "\x1b[02J\x1b[H"},
        {"xterm: a title string is passed whole", kXtermUtf8, "\r\x1b]0;a\xdb;b\x07x", "\r\x1b]0;a\u2588;b\x07x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new profile for each case, so the column is unknown again and nothing of the last
        // case's modes or colours carries over.
        TerminalProfile profile(c.profile);
        std::string out;
        profile.ToCaller(c.in, out);
        EXPECT_EQ(out, c.out);
    }
}

TEST(TerminalProfileTest, WhatTheCallerTypes) {
    struct Case {
        const char* name;
        Charset charset;
        // The bytes as the terminal sends them, and what the BBS side is to get.
        std::string typed, cp437;
    };
    const Case cases[] = {
        {"CP437 as it is", Charset::Cp437, "Bj\x94rn\r", "Bj\x94rn\r"},
        {"UTF-8 to CP437", Charset::Utf8, "Bj\u00f6rn \u00c5gren\r", "Bj\x94rn \x8fgren\r"},
        {"outside the code page: SUB while logging in", Charset::Utf8, "\u0141x", "\x1a" "x"},
        {"a broken sequence likewise", Charset::Utf8, "\xc3x", "\x1a" "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalProfile profile({TerminalKind::Xterm, c.charset});
        std::string cp437;
        // One byte at a time, so the profile must hold a lead byte until the rest of its character
        // comes.
        for (char b : c.typed) profile.FromCaller(std::string_view(&b, 1), cp437);  // split characters too
        EXPECT_EQ(cp437, c.cp437);
    }
}

TEST(TerminalProfileTest, OnceTheDoorRunsOutsideTheCodePageIsAQuestionMark) {
    TerminalProfile profile({TerminalKind::Xterm, Charset::Utf8});
    std::string cp437;
    profile.FromCaller("\u0141", cp437);
    // Switches the replacement for what comes later; the SUB already put out stays.
    profile.ForDoor();
    profile.FromCaller("\u0141\u00e5", cp437);
    EXPECT_EQ(cp437, "\x1a?\x86");
}

// The setting goes before the terminal type, separately for the kind and the character set. With
// CP437 forced and the type "xterm", the kind still comes from the type, and only the character
// set from the setting.
TEST(TerminalProfileTest, ChoiceFromTheSettingAndTheTerminalType) {
    struct Case {
        const char* name;
        TerminalSetting setting;
        const char* terminalType;
        Profile profile;
    };
    // The types are matched without regard to case and with endings such as -256color. An empty
    // type, from a caller who told none, counts as a BBS terminal.
    const Case cases[] = {
        {"auto, no type: BBS in CP437", {}, "", kBbsCp437},
        {"auto, syncterm: BBS in CP437", {}, "SyncTERM", kBbsCp437},
        {"auto, ansi-bbs: BBS in CP437", {}, "ansi-bbs", kBbsCp437},
        {"auto, xterm: xterm in UTF-8", {}, "XTERM-256color", kXtermUtf8},
        {"auto, tmux: xterm in UTF-8", {}, "tmux-256color", kXtermUtf8},
        {"auto, linux console: xterm in UTF-8", {}, "linux", kXtermUtf8},
        {"bbs, whatever the type", {TerminalKind::Bbs, Charset::Auto}, "xterm", kBbsCp437},
        {"xterm, whatever the type", {TerminalKind::Xterm, Charset::Auto}, "syncterm", kXtermUtf8},
        {"auto terminal, CP437 forced", {TerminalKind::Auto, Charset::Cp437}, "xterm", {TerminalKind::Xterm, Charset::Cp437}},
        {"auto terminal, UTF-8 forced", {TerminalKind::Auto, Charset::Utf8}, "", {TerminalKind::Bbs, Charset::Utf8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChooseProfile(c.setting, c.terminalType), c.profile);
    }
}

TEST(TerminalProfileTest, ParsesTheOptions) {
    TerminalKind kind{};
    Charset charset{};
    EXPECT_TRUE(ParseTerminalKind("xterm", kind));
    EXPECT_EQ(kind, TerminalKind::Xterm);
    EXPECT_TRUE(ParseTerminalKind("bbs", kind));
    EXPECT_EQ(kind, TerminalKind::Bbs);
    // `kind` still holds Bbs from the check before, so Auto can only have been written by this
    // call.
    EXPECT_TRUE(ParseTerminalKind("auto", kind));
    EXPECT_EQ(kind, TerminalKind::Auto);
    EXPECT_FALSE(ParseTerminalKind("vt100", kind));
    EXPECT_TRUE(ParseCharset("utf-8", charset));
    EXPECT_EQ(charset, Charset::Utf8);
    EXPECT_FALSE(ParseCharset("latin1", charset));
}

}  // namespace
}  // namespace tqnode
