// What the caller sees against what the sysop sees: the whole door runs on
// the virtual PC with a caller on COM1, the bytes it put on the line are
// shown on the caller's terminal (CallerTerminal, libvterm), and that screen
// is laid cell by cell beside the door's own local screen (video memory) at
// the end of the run, status bar off. Characters and colours must agree
// everywhere. Two callers: a BBS terminal that gets the bytes as they are,
// and an xterm (libvterm's own behaviour) that gets them through tqnode's
// xterm profile, its cursor below the lines of the login.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "caller_terminal.h"
#include "door/stats_door.h"
#include "kit/lifecycle/door_info.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/node_config.h"
#include "platform/host/machine.h"
#include "platform/host/test_support.h"
#include "platform/host/uart_test_port.h"
#include "tools/tqnode/callers/terminal_profile.h"

namespace {

using vterm_test::CallerTerminal;
using vterm_test::Emulation;

constexpr uint8_t kRanks[5] = {10, 20, 30, 40, 50};

struct Caller {
    const char* name;
    const char* graphics = "ANS";
    uint8_t sysopAvailable = 1;
    uint8_t securityLevel = 50;
    const char* location = "London, England";
    const char* sentBy = "Analytical engines are my trade";
    uint8_t ratioType = 1;
    const char* lastTimeOn = "10:15pm";
};

DoorInfo MakeDropFile(const Caller& c) {
    DoorInfo info;
    info.setUserName("Ada Lovelace");
    info.setUserLocation(c.location);
    info.setRatio(3);
    info.setRatioType(c.ratioType);
    info.setSecurityLevel(c.securityLevel);
    info.setTimesOn(1234);
    info.setUploadCount(7);
    info.setDownloadCount(1234);
    info.setUploadBytesBits(std::bit_cast<uint64_t>(2.5));
    info.setDownloadBytesBits(std::bit_cast<uint64_t>(1048576.0));
    info.setByteLimit(500000);
    info.setMessagesPosted(42);
    info.setMessagesRead(4711);
    info.setTopCpsUpload(1650);
    info.setTopCpsDownload(3300);
    info.setLastDateOn("03/14/96");
    info.setLastTimeOn(c.lastTimeOn);
    info.setTimeLeftSecs(3600);
    info.setSentBy(c.sentBy);
    info.sysopAvailable() = c.sysopAvailable;
    info.statusBarOn() = 0;
    info.captureOn() = 0;
    info.setGraphics(c.graphics);
    info.localMode() = 0;
    info.setBaudRate(38400);
    return info;
}

NodeConfig MakeConfig() {
    NodeConfig config;
    config.setDropFileDir("C:\\BBS");
    config.setCaptureDir("C:\\BBS");
    config.setComPort(1);
    config.setStatusFg(15);
    config.setStatusBg(1);
    config.setStatusPagedFg(14);
    for (uint8_t rank = 1; rank <= 5; ++rank) config.setRankLevel(rank, kRanks[rank - 1]);
    return config;
}

// One door run: the wire as the caller got it, and the local screen.
struct Session {
    int exitCode = -1;
    std::string wire;
    uint8_t chars[CallerTerminal::kRows][CallerTerminal::kColumns] = {};
    uint8_t attributes[CallerTerminal::kRows][CallerTerminal::kColumns] = {};
    int cursorRow = 0, cursorColumn = 0;  // the door's tracked cursor at the end
};

class DoorScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tqvterm-XXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        root_ = made;
        std::system(("mkdir -p " + root_ + "/BBS " + root_ + "/STATS").c_str());
    }
    void TearDown() override { std::system(("rm -rf " + root_).c_str()); }

    void Write(const std::string& name, const uint8_t* bytes, size_t size) {
        std::ofstream(root_ + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes), size);
    }

    Session Run(const Caller& c) {
        DoorInfo info = MakeDropFile(c);
        NodeConfig config = MakeConfig();
        Write("BBS/CONFIG.1", config.bytes, NodeConfig::kSize);
        Write("BBS/TQDOOR.1", info.bytes, DoorInfo::kSize);
        Write("STATS/CONFIG.1", config.bytes, NodeConfig::kSize);

        hostpc::test::MachineOptions options;
        options.driveC = root_;
        hostpc::test::ResetMachine(options);
        hostpc::test::SetArguments({"1", "C:\\STATS"});
        hostpc::test::SetEnvironment("SYSTEM", "C:\\BBS\\");
        auto uart = std::make_unique<hostpc::test::UartTestPort>(0x3F8, 4);
        ResetDoorState();

        Session s;
        s.exitCode = hostpc::test::RunProgram([] { ProgramMain(); });
        // What is still in the UART's FIFO when the port closes leaves on
        // the virtual clock: let it finish (a character is 0.26 ms at 38400).
        hostpc::WaitUntil(hostpc::NowNs() + 50'000'000);
        s.wire = uart->TransmittedText();
        for (int row = 1; row <= CallerTerminal::kRows; ++row) {
            for (int column = 1; column <= CallerTerminal::kColumns; ++column) {
                s.chars[row - 1][column - 1] = hostpc::test::CellChar(row, column);
                s.attributes[row - 1][column - 1] = hostpc::test::CellAttribute(row, column);
            }
        }
        s.cursorRow = door.cursorY;
        s.cursorColumn = door.cursorX;
        uart.reset();
        return s;
    }

    std::string root_;
};

// The cells where the two screens differ, one line each (empty: none).
std::vector<std::string> Differences(const Session& s, const CallerTerminal& terminal) {
    std::vector<std::string> out;
    for (int row = 1; row <= CallerTerminal::kRows; ++row) {
        for (int column = 1; column <= CallerTerminal::kColumns; ++column) {
            vterm_test::Cell seen = terminal.At(row, column);
            char32_t local = vterm_test::Cp437Glyph(s.chars[row - 1][column - 1]);
            uint8_t localAttribute = s.attributes[row - 1][column - 1];
            if (seen.glyph == local && seen.attribute == localAttribute) continue;
            std::ostringstream line;
            line << "row " << row << " column " << column << ": caller U+" << std::hex
                 << static_cast<uint32_t>(seen.glyph) << " attribute " << int(seen.attribute) << ", local U+"
                 << static_cast<uint32_t>(local) << " attribute " << int(localAttribute);
            out.push_back(line.str());
        }
    }
    return out;
}

std::string Joined(const std::vector<std::string>& lines, size_t most = 12) {
    std::string text;
    for (size_t i = 0; i < lines.size() && i < most; ++i) text += lines[i] + "\n";
    if (lines.size() > most) text += "... " + std::to_string(lines.size() - most) + " more\n";
    return text;
}

const Caller kCallers[] = {
    {.name = "ANSI, sysop available, top rank"},
    {.name = "ANSI, sysop not available", .sysopAvailable = 0},
    {.name = "availability flag of another non-zero value", .sysopAvailable = 0x80},
    {.name = "rank 1", .securityLevel = 10},
    {.name = "rank 2", .securityLevel = 20},
    {.name = "rank 3, not available", .sysopAvailable = 0, .securityLevel = 30},
    {.name = "rank 4", .securityLevel = 40},
    {.name = "no rank: no gauge", .securityLevel = 99},
    {.name = "plain-text caller", .graphics = "ASC"},
    {.name = "plain-text caller with colour codes in the texts", .graphics = "ASC",
     .location = "@X1EHigh @X4Cstreet", .sentBy = "@X02green@X07 and @X05magenta"},
    {.name = "colour codes in location and sentby",
     .location = "@X1ERed@X04 Hill", .sentBy = "@X4Ealarm@X07 then @X36cyan"},
    {.name = "a word after @ is a token, shown upper-cased", .sentBy = "see @home for @later news"},
    {.name = "a location longer than its 19 cells", .location = "Llanfairpwllgwyngyll, Anglesey"},
    {.name = "no ratio type, empty sentby", .sentBy = "", .ratioType = 0},
    {.name = "CP437 box and shade characters in a text", .location = "\xc9\xcd\xbb \xb0\xb1\xb2\xdb"},
    {.name = "the longest time text", .lastTimeOn = "12:59:59pm on a very long day, truly"},
};

// The caller comes from the BBS's menus: the terminal holds their text, the
// cursor is somewhere below it, the colours are reset.
constexpr const char* kBbsMenu =
    "\x1b[2J\x1b[1;1H\x1b[0;1;33;44mMain menu\x1b[0m\r\n\r\n"
    "\x1b[1;36m[S]\x1b[0m tats door   \x1b[1;36m[G]\x1b[0m oodbye\r\n"
    "\x1b[20;40HSelection: S\x1b[0m";

// An xterm caller of tqnode serve: the telnet client's own lines, then the
// login (through the profile, as the server says it), the cursor left on
// row 10.
constexpr const char* kTelnetClient = "Trying 127.0.0.1...\r\nConnected to 127.0.0.1.\r\nEscape character is '^]'.\r\n";
constexpr const char* kLogin =
    "\r\nWelcome! You are on node 1.\r\nType your name, or press Enter to come in as a guest.\r\n\r\n"
    "Name: Ada Lovelace\r\nHello, Ada Lovelace!\r\n";

// The caller's terminal after the door: what it held before (its own lines,
// unchanged), then the door's bytes, straight to a BBS terminal or, after
// the server's login lines, through the xterm profile to an xterm.
struct View {
    const char* name;
    Emulation emulation;
    const char* serverSaid;  // before the door, through the profile (xterm only)
};
const View kViews[] = {
    {"BBS terminal", Emulation::kBbs, ""},
    {"xterm through the profile", Emulation::kXterm, kLogin},
};

std::unique_ptr<CallerTerminal> Show(const View& view, const std::string& terminalHeld, const std::string& wire) {
    auto terminal = std::make_unique<CallerTerminal>(view.emulation);
    terminal->Receive(terminalHeld);
    if (view.emulation == Emulation::kBbs) {
        terminal->Receive(wire);
        return terminal;
    }
    tqnode::TerminalProfile profile({tqnode::TerminalKind::Xterm, tqnode::Charset::Utf8});
    std::string out;
    profile.ToCaller(view.serverSaid, out);
    profile.ToCaller(wire, out);
    terminal->Receive(out);
    return terminal;
}

TEST_F(DoorScreenTest, CallerSeesTheLocalScreen) {
    for (const Caller& c : kCallers) {
        SCOPED_TRACE(c.name);
        Session s = Run(c);
        ASSERT_EQ(s.exitCode, 0);
        ASSERT_FALSE(s.wire.empty());
        for (const View& view : kViews) {
            SCOPED_TRACE(view.name);
            auto terminal = Show(view, view.emulation == Emulation::kBbs ? kBbsMenu : kTelnetClient, s.wire);
            std::vector<std::string> differences = Differences(s, *terminal);
            EXPECT_TRUE(differences.empty()) << differences.size() << " cells differ:\n" << Joined(differences);
            EXPECT_EQ(terminal->CursorRow(), s.cursorRow);
            EXPECT_EQ(terminal->CursorColumn(), s.cursorColumn);
        }
    }
}

// Where the two screens legitimately differ: the colour codes' ANSI texts
// and the clear that comes before any colour. Every differing cell must show
// the same glyph on both and the one pair of attributes the case names, and
// the named cell must be among them.
struct Divergence {
    const char* name;
    const char* location;
    const char* bbsLeft;  // what the caller's terminal got before the door
    int row, column;      // a cell that shows the difference
    uint8_t local, caller;
};

const Divergence kDivergences[] = {
    // Foreground F is sent as a reset followed by bold: the caller's
    // background turns black while the local one stays blue, until the next
    // background is sent (the gauge's @X01).
    {"bright white after a blue background", "@X1FWhite", "\x1b[0m", 4, 20, 0x1F, 0x0F},
    // Foreground 8 turns bold on and keeps the background; the next code with
    // the same background sends only its foreground, so bold stays on for
    // the caller.
    {"a plain foreground after dark grey", "@X18a@X17b", "\x1b[0m", 4, 21, 0x17, 0x1F},
    // The screen is cleared before the first colour code: the caller's
    // terminal clears in the colours the BBS left it with.
    {"the BBS left a red background", "London", "\x1b[41m", 20, 1, 0x07, 0x47},
};

TEST_F(DoorScreenTest, KnownDifferencesAreExactlyTheColourTexts) {
    for (const Divergence& d : kDivergences) {
        SCOPED_TRACE(d.name);
        Caller c{.name = d.name, .location = d.location};
        Session s = Run(c);
        ASSERT_EQ(s.exitCode, 0);
        for (const View& view : kViews) {
            SCOPED_TRACE(view.name);
            auto terminal = Show(view, d.bbsLeft, s.wire);
            bool named = false;
            int others = 0;
            for (int row = 1; row <= CallerTerminal::kRows; ++row) {
                for (int column = 1; column <= CallerTerminal::kColumns; ++column) {
                    vterm_test::Cell seen = terminal->At(row, column);
                    uint8_t local = s.attributes[row - 1][column - 1];
                    EXPECT_EQ(seen.glyph, vterm_test::Cp437Glyph(s.chars[row - 1][column - 1]))
                        << "row " << row << " column " << column;
                    if (seen.attribute == local) continue;
                    if (seen.attribute == d.caller && local == d.local) {
                        named = named || (row == d.row && column == d.column);
                    } else {
                        ++others;
                    }
                }
            }
            EXPECT_TRUE(named) << "no difference at row " << d.row << " column " << d.column;
            EXPECT_EQ(others, 0) << "cells that differ otherwise";
        }
    }
}

}  // namespace
