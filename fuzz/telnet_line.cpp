// A caller's telnet connection to tqnode, any bytes: the first byte picks the
// sysop's terminal setting (kind and code page, each auto or given) and how
// the bytes are cut into reads; the rest is what the caller's client sends.
//
// Checks: what the caller typed, when the bytes hold no telnet command and
// the line is in code page 437, is the bytes with each Enter (CR LF, CR NUL)
// as one CR, however the reads cut them; a reported terminal type chooses
// the profile the setting gives for it (with the probe's answer where the
// type names neither kind); and what the server sends a BBS
// terminal (any CP437 text, IAC bytes included) is what a second telnet
// line, in the same code page, reads out of the wire.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/check.h"
#include "tools/tqnode/callers/telnet_line.h"

namespace {

using namespace fuzz;
using tqnode::Charset;
using tqnode::TelnetLine;
using tqnode::TerminalKind;
using tqnode::TerminalSetting;

// The caller's bytes as typed text: an Enter of CR LF or CR NUL is one CR.
std::string AsTyped(std::string_view bytes) {
    std::string out;
    bool afterCr = false;
    for (char c : bytes) {
        if (afterCr && (c == '\n' || c == '\0')) {
            afterCr = false;
            continue;
        }
        afterCr = c == '\r';
        out += c;
    }
    return out;
}

std::string Received(TelnetLine& line, std::string_view bytes, size_t readSize, bool& ok) {
    std::string typed;
    ok = true;
    for (size_t at = 0; at < bytes.size() && ok; at += readSize) {
        std::string_view part = bytes.substr(at, readSize);
        ok = line.Receive(reinterpret_cast<const uint8_t*>(part.data()), part.size(), typed);
    }
    return typed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    uint8_t options = input.Byte();
    const Charset charsets[3] = {Charset::Auto, Charset::Cp437, Charset::Utf8};
    const TerminalKind kinds[3] = {TerminalKind::Auto, TerminalKind::Bbs, TerminalKind::Xterm};
    TerminalSetting setting{kinds[(options >> 6) % 3], charsets[options % 3]};
    size_t readSize = 1 + (options >> 2) % 16;
    std::string_view bytes = input.Rest();

    // The caller's side.
    TelnetLine server(setting);
    server.Start();
    bool ok = true;
    std::string typed = Received(server, bytes, readSize, ok);
    // Without a telnet command the profile never changes, so the line was
    // in code page 437 all along when it is now.
    if (ok && bytes.find('\xff') == std::string_view::npos && !server.Utf8())
        FUZZ_REQUIRE(typed == AsTyped(bytes), "the caller's bytes are what they typed: " + Shown(typed) + " for " + Shown(bytes));
    if (!server.TerminalType().empty())
        FUZZ_REQUIRE(server.Chosen() == tqnode::ChooseProfile(setting, server.TerminalType(), server.Probed()),
                     "the profile follows the terminal type " + Shown(server.TerminalType()) +
                         " and, where it names neither kind, the terminal's answer to the probe");

    // The server's side: the same bytes as text for a BBS terminal.
    TerminalSetting plain{TerminalKind::Bbs, server.Utf8() ? Charset::Utf8 : Charset::Cp437};
    TelnetLine sender(plain);
    TelnetLine reader(plain);
    std::string text(bytes);
    sender.Send(text);
    std::string wire = sender.Output();
    std::string read = Received(reader, wire, readSize, ok);
    FUZZ_REQUIRE(ok, "the wire the server writes is telnet a client can read");
    FUZZ_REQUIRE(read == AsTyped(text), "the caller reads what the server sent: " + Shown(read) + " for " + Shown(text));
    return 0;
}
