// The caller's telnet line: escaping, Enter, terminal type and translation.
#include "tools/tqnode/callers/telnet_line.h"

#include <gtest/gtest.h>

namespace tqnode {
namespace {

// Drives the telnet line with plain byte strings, without a socket. Feed passes bytes in as if the
// caller had sent them and returns what counts as typed; Send goes the other way, and its result
// is read from Output. The terminal type a caller reports can decide both the charset and how a
// screen clear is sent, until LockProfile freezes the choice.
constexpr char IAC = '\xFF', SB = '\xFA', SE = '\xF0', WILL = '\xFB', TTYPE = '\x18';

std::string Feed(TelnetLine& line, const std::string& bytes) {
    std::string typed;
    EXPECT_TRUE(line.Receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), typed));
    return typed;
}

// The zero after TTYPE marks the caller's answer, where a 1 would ask for one. Building from
// single characters keeps that zero; a string literal would end at it.
std::string TerminalIs(const std::string& name) {
    return std::string{IAC, SB, TTYPE, '\0'} + name + std::string{IAC, SE};
}

TEST(TelnetLine, WhatTheCallerTypes) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::string typed;
    };
    const std::vector<Case> cases = {
        {"enter as CR LF", {"ab\r\n"}, "ab\r"},
        {"enter as CR NUL", {"ab\r", std::string(1, '\0') + "c"}, "ab\rc"},
        {"bare CR", {"\rx"}, "\rx"},
        {"LF not after CR stays", {"\nx"}, "\nx"},
        {"escaped 255", {std::string{IAC, IAC}}, "\xFF"},
        {"escaped 255 split across reads", {std::string{IAC}, std::string{IAC, 'z'}}, "\xFFz"},
        {"negotiation is not typed", {std::string{IAC, WILL, '\x03'} + "q"}, "q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetLine line({TerminalKind::Auto, Charset::Cp437});
        std::string typed;
        // The same line takes all reads of a case, so its state must survive between them: after
        // "ab\r", a NUL that opens the next read still belongs to that Enter and is dropped.
        for (const std::string& r : c.reads) typed += Feed(line, r);
        EXPECT_EQ(typed, c.typed);
    }
}

TEST(TelnetLine, SendEscapesIacAndAppliesTheProfile) {
    struct Case {
        const char* name;
        TerminalKind terminalKind;
        Charset charset;
        std::string terminal;  // reported before the door starts, "" for none
        std::string sent, wire;
    };
    const Case cases[] = {
        {"cp437 as is", TerminalKind::Auto, Charset::Cp437, "", "\xC9\xFF", std::string("\xC9") + IAC + IAC},
        {"utf8 translated, 255 becomes no-break space", TerminalKind::Auto, Charset::Utf8, "", "\xC9\xFF", "\u2554\u00A0"},
        {"auto, no terminal type: cp437", TerminalKind::Auto, Charset::Auto, "", "\xC9", "\xC9"},
        {"auto, xterm: utf8", TerminalKind::Auto, Charset::Auto, "XTERM-256color", "\xC9", "\u2554"},
        {"auto, syncterm: cp437", TerminalKind::Auto, Charset::Auto, "syncterm", "\xC9", "\xC9"},
        {"cp437 stays even for xterm", TerminalKind::Auto, Charset::Cp437, "xterm", "\xC9", "\xC9"},
        {"escape sequences untouched", TerminalKind::Auto, Charset::Utf8, "", "\x1b[0;1;44m", "\x1b[0;1;44m"},
        {"xterm: a clear also homes", TerminalKind::Auto, Charset::Auto, "xterm", "\x1b[2J", "\x1b[2J\x1b[H"},
        {"syncterm: a clear as it is", TerminalKind::Auto, Charset::Auto, "syncterm", "\x1b[2J", "\x1b[2J"},
        {"bbs forced for an xterm", TerminalKind::Bbs, Charset::Auto, "xterm", "\x1b[2J\xC9", "\x1b[2J\xC9"},
        {"xterm forced, no terminal type", TerminalKind::Xterm, Charset::Auto, "", "\x1b[2J\xC9",
         "\x1b[2J\x1b[H\u2554"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TelnetLine line({c.terminalKind, c.charset});
        line.Start();
        if (!c.terminal.empty()) Feed(line, TerminalIs(c.terminal));
        // Whatever the start and the terminal report put out is dropped, so that the comparison
        // sees the bytes of Send alone.
        line.Output().clear();
        line.Send(c.sent);
        // Byte 0xFF needs doubling in code page 437, where it equals IAC. As UTF-8 it becomes the
        // bytes C2 A0, and UTF-8 never contains 0xFF, so nothing is left to escape.
        EXPECT_EQ(line.Output(), c.wire);
    }
}

TEST(TelnetLine, AsksForTheTerminalTypeWhenOffered) {
    TelnetLine line({});
    line.Start();
    line.Output().clear();
    Feed(line, std::string{IAC, WILL, TTYPE});
    // The caller merely offers the option; the name comes after this request, whose 1 means
    // "send".
    EXPECT_EQ(line.Output(), (std::string{IAC, SB, TTYPE, '\x01', IAC, SE}));
    Feed(line, TerminalIs("vt100"));
    EXPECT_EQ(line.TerminalType(), "vt100");
    EXPECT_TRUE(line.Utf8());
}

TEST(TelnetLine, Utf8CallerTypesCp437AndLockHoldsTheChoice) {
    TelnetLine line({});
    line.Start();
    Feed(line, TerminalIs("xterm"));
    // Typed text is translated the other way: two UTF-8 characters, five bytes in all, reach the
    // door as two bytes.
    EXPECT_EQ(Feed(line, "\u2554\u00E9"), "\xC9\x82");
    line.LockProfile();
    Feed(line, TerminalIs("syncterm"));  // too late: the door has started
    EXPECT_TRUE(line.Utf8());
    EXPECT_EQ(line.Chosen().terminal, TerminalKind::Xterm);
}

}  // namespace
}  // namespace tqnode
