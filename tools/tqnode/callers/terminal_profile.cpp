#include "tools/tqnode/callers/terminal_profile.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tqnode {
namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kBel = 0x07;
constexpr uint8_t kBs = 0x08;
constexpr uint8_t kTab = 0x09;
constexpr uint8_t kFf = 0x0C;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kSub = 0x1A;
constexpr uint8_t kDel = 0x7F;

// Clear the screen, cursor to the top-left cell: what a BBS terminal does
// for ESC [ 2 J and for a form feed.
constexpr std::string_view kHome = "\x1b[H";
constexpr std::string_view kClearAndHome = "\x1b[2J\x1b[H";

}  // namespace

bool ParseTerminalKind(const std::string& text, TerminalKind& kind) {
    if (text == "auto") kind = TerminalKind::Auto;
    else if (text == "bbs") kind = TerminalKind::Bbs;
    else if (text == "xterm") kind = TerminalKind::Xterm;
    else return false;
    return true;
}

bool ParseCharset(const std::string& text, Charset& charset) {
    if (text == "auto") charset = Charset::Auto;
    else if (text == "cp437") charset = Charset::Cp437;
    else if (text == "utf8" || text == "utf-8") charset = Charset::Utf8;
    else return false;
    return true;
}

bool IsXtermClass(const std::string& terminalType) {
    std::string t;
    for (char c : terminalType) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* prefix : {"xterm", "vt1", "vt2", "vt3", "vt4", "vt5", "linux", "screen", "tmux", "rxvt",
                               "putty", "alacritty", "kitty", "foot", "konsole", "gnome", "st-", "wezterm",
                               "iterm", "eterm", "mintty", "contour"})
        if (t.rfind(prefix, 0) == 0) return true;
    return false;
}

bool IsBbsTerminal(const std::string& terminalType) {
    std::string t;
    for (char c : terminalType) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* prefix : {"syncterm", "ansi-bbs", "pcansi", "cterm", "netrunner", "qodem", "mtelnet", "ibmpc"})
        if (t.rfind(prefix, 0) == 0) return true;
    return false;
}

Profile ChooseProfile(const TerminalSetting& setting, const std::string& terminalType,
                      const std::optional<Profile>& probed) {
    Profile p;
    p.terminal = setting.terminal;
    // The terminal's own word first; where it names neither kind (none, or
    // "ANSI", "UNKNOWN"), what the terminal did with the probe.
    bool byProbe = false;
    if (p.terminal == TerminalKind::Auto) {
        if (IsXtermClass(terminalType)) p.terminal = TerminalKind::Xterm;
        else if (IsBbsTerminal(terminalType) || !probed) p.terminal = TerminalKind::Bbs;
        else {
            p.terminal = probed->terminal;
            byProbe = true;
        }
    }
    p.charset = setting.charset;
    if (p.charset == Charset::Auto) {
        if (byProbe) p.charset = probed->charset;
        else p.charset = p.terminal == TerminalKind::Xterm ? Charset::Utf8 : Charset::Cp437;
    }
    return p;
}

void TerminalProfile::ToCaller(std::string_view cp437, std::string& out) {
    for (char c : cp437) {
        uint8_t byte = static_cast<uint8_t>(c);
        switch (parse_) {
        case Parse::kGround:
            Ground(byte, out);
            break;
        case Parse::kEscape:
        case Parse::kEscapeIntermediate:
            Escape(byte, out);
            break;
        case Parse::kControlSequence:
            ControlSequence(byte, out);
            break;
        case Parse::kString:
            Put(byte, out);
            if (byte == kBel) parse_ = Parse::kGround;
            else if (byte == kEsc) parse_ = Parse::kStringEscape;
            break;
        case Parse::kStringEscape:  // ESC \ ends the string; any other ESC starts a sequence
            if (byte == '\\') {
                Put(byte, out);
                parse_ = Parse::kGround;
            } else {
                parse_ = Parse::kEscape;
                Escape(byte, out);
            }
            break;
        }
    }
}

void TerminalProfile::Put(uint8_t byte, std::string& out) const {
    if (byte >= 0x80 && profile_.charset == Charset::Utf8) hostpc::AppendUtf8(out, hostpc::Cp437Glyph(byte));
    else out += static_cast<char>(byte);
}

void TerminalProfile::Home(std::string& out) {
    if (Xterm()) out += kHome;
    column_ = 1;
}

void TerminalProfile::Ground(uint8_t byte, std::string& out) {
    if (byte < 0x20 || byte == kDel) {
        Control(byte, out);
        return;
    }
    Put(byte, out);
    if (column_ == kUnknown) return;
    if (column_ < kColumns) {
        ++column_;
    } else if (autowrap_) {
        // The last column: a BBS terminal is on the next line already (and
        // has scrolled on the bottom one); an xterm waits with the wrap for
        // the next character, which a CR, a cursor move or a line end of
        // the door's own would cancel.
        if (Xterm()) out += "\r\n";
        column_ = 1;
    }
}

// A control byte: what it does to the cursor's column, and the form feed,
// which a BBS terminal takes as a clear.
void TerminalProfile::Control(uint8_t byte, std::string& out) {
    switch (byte) {
    case kEsc:
        out += static_cast<char>(byte);
        parse_ = Parse::kEscape;
        return;
    case kFf:
        if (Xterm()) out += kClearAndHome;
        else out += static_cast<char>(byte);
        column_ = 1;
        return;
    case kCr:
        column_ = 1;
        break;
    case kBs:
        if (column_ > 1) --column_;
        break;
    case kTab:
        if (column_ != kUnknown) column_ = std::min(kColumns, (column_ - 1) / 8 * 8 + 9);
        break;
    default:
        break;
    }
    out += static_cast<char>(byte);
}

void TerminalProfile::Escape(uint8_t byte, std::string& out) {
    bool intermediate = parse_ == Parse::kEscapeIntermediate;
    if (byte == kEsc) {  // starts again
        out += static_cast<char>(byte);
        parse_ = Parse::kEscape;
        return;
    }
    if (byte == kCan || byte == kSub) {  // cancelled
        out += static_cast<char>(byte);
        parse_ = Parse::kGround;
        return;
    }
    if (byte < 0x20) {  // a control inside a sequence acts at once
        Control(byte, out);
        return;
    }
    if (byte >= 0x80) {  // no sequence: a character the terminal shows somewhere
        parse_ = Parse::kGround;
        column_ = kUnknown;
        Put(byte, out);
        return;
    }
    out += static_cast<char>(byte);
    if (byte >= 0x20 && byte <= 0x2F) {  // ESC ( B and the like
        parse_ = Parse::kEscapeIntermediate;
        return;
    }
    parse_ = Parse::kGround;
    if (intermediate) return;
    switch (byte) {
    case '[':
        parse_ = Parse::kControlSequence;
        parameters_.clear();
        parametersCut_ = false;
        break;
    case ']':  // OSC
    case 'P':  // DCS
    case 'X':  // SOS
    case '^':  // PM
    case '_':  // APC
        parse_ = Parse::kString;
        break;
    case '7':  // save cursor
        savedColumn_ = column_;
        break;
    case '8':  // restore cursor
        column_ = savedColumn_;
        break;
    case 'c':  // reset: screen cleared, cursor home, wrap on
        column_ = 1;
        autowrap_ = true;
        break;
    case 'E':  // next line
        column_ = 1;
        break;
    default:
        break;
    }
}

void TerminalProfile::ControlSequence(uint8_t byte, std::string& out) {
    if (byte == kEsc || byte == kCan || byte == kSub || byte < 0x20) {
        if (byte == kCan || byte == kSub) {
            out += static_cast<char>(byte);
            parse_ = Parse::kGround;
            return;
        }
        if (byte == kEsc) parse_ = Parse::kGround;  // Control() starts the new sequence
        Control(byte, out);
        return;
    }
    if (byte >= 0x80) {
        parse_ = Parse::kGround;
        column_ = kUnknown;
        Put(byte, out);
        return;
    }
    out += static_cast<char>(byte);
    if (byte >= 0x40 && byte <= 0x7E) {
        parse_ = Parse::kGround;
        EndControlSequence(byte, out);
        return;
    }
    if (parameters_.size() < kMaxParameters) parameters_ += static_cast<char>(byte);
    else parametersCut_ = true;
}

// The index-th parameter (0-based) of the sequence just read; `absent` when
// it is missing or empty. Values are capped, so that no count overflows.
int TerminalProfile::Parameter(size_t index, int absent) const {
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) {
        start = parameters_.find(';', start);
        if (start == std::string::npos) return absent;
        ++start;
    }
    int value = 0;
    bool any = false;
    for (size_t i = start; i < parameters_.size() && parameters_[i] != ';'; ++i) {
        char c = parameters_[i];
        if (c < '0' || c > '9') return absent;
        value = std::min(value * 10 + (c - '0'), 99999);
        any = true;
    }
    return any ? value : absent;
}

void TerminalProfile::EndControlSequence(uint8_t final, std::string& out) {
    bool isPrivate = !parameters_.empty() && parameters_[0] >= 0x3C && parameters_[0] <= 0x3F;
    bool intermediate = parameters_.find_first_of(" !\"#$%&'()*+,-./") != std::string::npos;
    if (parametersCut_ || intermediate) {
        if (final == 'H' || final == 'f' || final == 'G' || final == '`' || final == 'u') column_ = kUnknown;
        return;
    }
    if (isPrivate) {
        // DECAWM: ESC [ ? 7 h and l turn the wrap on and off.
        if (parameters_ == "?7" && (final == 'h' || final == 'l')) autowrap_ = final == 'h';
        return;
    }
    if (final == 'm' && Xterm()) ExplicitColours(out);
    auto count = [&](size_t index) { return std::max(1, Parameter(index, 1)); };
    auto clamp = [](int column) { return std::clamp(column, 1, kColumns); };
    switch (final) {
    case 'J':  // erase in display: an xterm takes the first parameter; 2 clears, and a BBS terminal then homes
        if (Parameter(0, 0) == 2) Home(out);
        break;
    case 'H':  // cursor position
    case 'f':
        column_ = clamp(Parameter(1, 1));
        break;
    case 'G':  // cursor to column
    case '`':
        column_ = clamp(Parameter(0, 1));
        break;
    case 'C':  // cursor forward
    case 'a':
        if (column_ != kUnknown) column_ = clamp(column_ + count(0));
        break;
    case 'D':  // cursor back
        if (column_ != kUnknown) column_ = clamp(column_ - count(0));
        break;
    case 'E':  // cursor to the next or previous line, column 1
    case 'F':
        column_ = 1;
        break;
    case 'I':  // tab stops forward and back: not followed
    case 'Z':
        column_ = kUnknown;
        break;
    case 's':  // save cursor
        savedColumn_ = column_;
        break;
    case 'u':  // restore cursor
        column_ = savedColumn_;
        break;
    default:
        break;
    }
}

// A BBS terminal's reset is grey on black; an xterm's is its own default
// colours, which may be anything, and which its bold does not brighten. So
// where a rendition sequence leaves the foreground or the background at the
// default, the grey (37) or the black (40) follows it explicitly.
void TerminalProfile::ExplicitColours(std::string& out) const {
    std::vector<int> values;
    size_t start = 0;
    while (start <= parameters_.size()) {
        size_t end = std::min(parameters_.find(';', start), parameters_.size());
        std::string text = parameters_.substr(start, end - start);
        if (text.find_first_not_of("0123456789") != std::string::npos) return;  // sub-parameters: left alone
        values.push_back(text.empty() ? 0 : std::stoi(text.substr(0, 5)));
        start = end + 1;
    }
    bool needForeground = false, needBackground = false;
    for (size_t i = 0; i < values.size(); ++i) {
        int p = values[i];
        if (p == 0) needForeground = needBackground = true;
        else if (p == 39) needForeground = true;
        else if (p == 49) needBackground = true;
        else if ((p >= 30 && p <= 37) || (p >= 90 && p <= 97)) needForeground = false;
        else if ((p >= 40 && p <= 47) || (p >= 100 && p <= 107)) needBackground = false;
        else if (p == 38 || p == 48) {  // 38;5;n or 38;2;r;g;b: the numbers after it are the colour's
            (p == 38 ? needForeground : needBackground) = false;
            if (i + 1 < values.size()) i += values[i + 1] == 5 ? 2 : values[i + 1] == 2 ? 4 : 0;
        }
    }
    if (!needForeground && !needBackground) return;
    out += "\x1b[";
    if (needForeground) out += "37";
    if (needForeground && needBackground) out += ';';
    if (needBackground) out += "40";
    out += 'm';
}

void TerminalProfile::FromCaller(std::string_view bytes, std::string& cp437) {
    for (char c : bytes) {
        uint8_t byte = static_cast<uint8_t>(c);
        if (profile_.charset == Charset::Utf8) decoder_.Feed(byte, cp437);
        else cp437 += static_cast<char>(byte);
    }
}

}  // namespace tqnode
