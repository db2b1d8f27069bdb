// The caller's terminal, as the door's bytes must reach it. The door speaks
// to a BBS terminal: code page 437, ESC [ 2 J clears the screen and homes the
// cursor, a character written in the last column moves the cursor to the
// next line at once, and the colours a reset gives are grey on black (bold
// making them bright). Terminals of the xterm family (xterm, the Linux
// console, tmux, PuTTY, a browser's terminal) show UTF-8, clear without
// homing, defer the wrap until the next character comes, and reset to
// colours of their own. The profile is the one place
// where the door's bytes become what the caller's terminal needs; the door
// and its capture file never see the difference.
//
// No I/O: bytes go in, bytes come out. The caller's line (telnet, WebSocket,
// the handed-over socket of another BBS) runs every byte through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host/cp437.h"
#include "tools/tqnode/base/code_page.h"

namespace tqnode {

// What kind of terminal the caller has (--terminal).
enum class TerminalKind {
    Auto,   // decided by the terminal type the caller reports: xterm-class names give Xterm, anything else Bbs
    Bbs,    // the door's bytes as they are
    Xterm,  // a clear also homes, the last column wraps at once, a reset is grey on black, CP437 as UTF-8
};

// Which code page the caller's terminal shows (--charset).
enum class Charset {
    Auto,   // as the terminal kind has it: UTF-8 for Xterm, CP437 for Bbs
    Cp437,  // bytes as the door sends them
    Utf8,   // CP437 translated to UTF-8 going out, UTF-8 back to CP437 coming in
};

bool ParseTerminalKind(const std::string& text, TerminalKind& kind);
bool ParseCharset(const std::string& text, Charset& charset);

// The sysop's choice for every caller of a server or door run.
struct TerminalSetting {
    TerminalKind terminal = TerminalKind::Auto;
    Charset charset = Charset::Auto;
};

// Whether a terminal type a caller reports names a terminal of the xterm
// family (xterm, vt100, linux, screen, tmux, putty...) rather than a BBS
// terminal (syncterm, ansi-bbs, pcansi...).
bool IsXtermClass(const std::string& terminalType);

// The profile one caller gets: neither field is Auto.
struct Profile {
    TerminalKind terminal = TerminalKind::Bbs;
    Charset charset = Charset::Cp437;

    bool operator==(const Profile&) const = default;
};

// Whether a terminal type names a BBS terminal (syncterm, ansi-bbs, pcansi,
// cterm...): one that needs no further question.
bool IsBbsTerminal(const std::string& terminalType);

// The setting with its Auto parts decided by the terminal type the caller
// reported (empty: none) and, where the type names neither kind, by what
// the caller's terminal answered to a probe (terminal_probe.h).
Profile ChooseProfile(const TerminalSetting& setting, const std::string& terminalType,
                      const std::optional<Profile>& probed = std::nullopt);

class TerminalProfile {
public:
    explicit TerminalProfile(Profile profile = {}) : profile_(profile) { decoder_.SetSubstitute(kOutsideCodePage); }

    // A new choice (the caller told its terminal type). What the profile
    // learnt of the caller's cursor so far stays.
    void Choose(const Profile& profile) { profile_ = profile; }
    const Profile& Chosen() const { return profile_; }

    // The door's bytes (CP437), as the caller's terminal needs them,
    // appended to `out`. A sequence may be split anywhere between calls.
    void ToCaller(std::string_view cp437, std::string& out);

    // Bytes the caller's terminal sent, as CP437, appended to `cp437`. A
    // character outside the code page comes as kOutsideCodePage while the
    // caller logs in (a name cannot hold it), and as '?' once the door runs.
    void FromCaller(std::string_view bytes, std::string& cp437);
    void ForDoor() { decoder_.SetSubstitute('?'); }

private:
    enum class Parse : uint8_t {
        kGround,
        kEscape,            // after ESC
        kEscapeIntermediate,  // ESC and a byte 0x20-0x2F (ESC ( B): one more byte ends it
        kControlSequence,   // after ESC [
        kString,            // OSC, DCS and their kin, up to BEL or ESC backslash
        kStringEscape,      // ESC inside a string
    };

    void Ground(uint8_t byte, std::string& out);
    void Escape(uint8_t byte, std::string& out);
    void ControlSequence(uint8_t byte, std::string& out);
    void EndControlSequence(uint8_t final, std::string& out);
    void Control(uint8_t byte, std::string& out);
    void Put(uint8_t byte, std::string& out) const;
    bool Xterm() const { return profile_.terminal == TerminalKind::Xterm; }
    int Parameter(size_t index, int absent) const;
    void ExplicitColours(std::string& out) const;
    void Home(std::string& out);

    static constexpr int kColumns = 80;
    static constexpr int kUnknown = 0;
    static constexpr size_t kMaxParameters = 32;  // characters of one sequence kept; the rest pass untracked

    Profile profile_;
    // The caller's cursor column as the bytes so far place it, 1 to 80;
    // unknown until a CR or a cursor position tells it.
    int column_ = kUnknown;
    int savedColumn_ = kUnknown;  // ESC [ s, ESC 7
    bool autowrap_ = true;        // ESC [ ? 7 l turns the wrap off
    Parse parse_ = Parse::kGround;
    std::string parameters_;      // of the control sequence being read
    bool parametersCut_ = false;  // the sequence had more than kMaxParameters
    hostpc::Utf8Decoder decoder_;
};

}  // namespace tqnode
