// The sysop's keyboard on the virtual PC.
//
// Three sources fill one buffer, which holds what the BIOS keyboard buffer
// would: plain keys as their byte, extended keys as 0 followed by the scan
// code.
//
// - The sysop's terminal. Its bytes go through a decoder that turns what
//   common terminals send into PC keys. The terminal description of $TERM
//   (terminfo) is asked first for every key it knows; the CSI and SS3 forms of
//   xterm, tmux, screen, rxvt and the Linux console are decoded by their
//   structure as a fallback. An ESC with nothing after it for kSequenceGapNs is
//   the ESC key; ESC and a letter is Alt and that letter. UTF-8 characters
//   become their code page 437 byte; a high byte that is no UTF-8 (8-bit
//   meta) is Alt and its letter.
// - The key script named by HOSTPC_KEYS (format in docs/hostpc.md).
// - Tests, through PushKey and PushExtendedKey.
#include "platform/host/keyboard.h"

#include "kit/control/scan_codes.h"
#include "platform/host/cp437.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace hostpc::keyboard {
namespace {


constexpr uint8_t kEsc = 27;
constexpr uint8_t kBackspace = 8;
constexpr uint8_t kDelByte = 0x7F;

bool IsLetter(uint8_t ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
uint8_t AltScan(uint8_t letter) { return scan::kAltLetter[(letter | 0x20) - 'a']; }

// The sysop's function keys by xterm's modifier number (1 none, 2 Shift,
// 5 Ctrl); other modifiers give no PC key (0).
uint8_t FunctionKeyScan(uint8_t number, int modifier) {
    if (number < 1 || number > 10) return 0;
    switch (modifier) {
        case 1: return static_cast<uint8_t>(scan::kF1 + number - 1);
        case 2: return static_cast<uint8_t>(scan::kShiftF1 + number - 1);
        case 5: return static_cast<uint8_t>(scan::kCtrlF1 + number - 1);
        default: return 0;
    }
}

// The code page 437 byte of a typed character, or 0 when it has none. The
// glyphs of the control range are not keys: a typed smiley is no Ctrl-A.
uint8_t Cp437Of(uint32_t codePoint) {
    const auto byte = Cp437FromCodePoint(static_cast<char32_t>(codePoint));
    return byte && *byte >= 0x20 && *byte != 0x7F ? *byte : 0;
}

// ---------------------------------------------------------------------------
// The key buffer.
constexpr size_t kBufferBytes = 4096;

struct KeyBuffer {
    uint8_t bytes[kBufferBytes] = {};
    size_t head = 0;   // next byte to read
    size_t count = 0;  // bytes waiting

    size_t Room() const { return kBufferBytes - count; }
    // A whole key or nothing: an extended key never loses its scan code.
    bool Put(const uint8_t* key, size_t length) {
        if (length > Room()) return false;
        for (size_t i = 0; i < length; ++i) bytes[(head + count + i) % kBufferBytes] = key[i];
        count += length;
        return true;
    }
    uint8_t Take() {
        if (count == 0) return 0;
        uint8_t ch = bytes[head];
        head = (head + 1) % kBufferBytes;
        --count;
        return ch;
    }
};

KeyBuffer buffer;

void PutPlain(uint8_t ch) { buffer.Put(&ch, 1); }
void PutExtended(uint8_t code) {
    const uint8_t key[2] = {0, code};
    buffer.Put(key, 2);
}
// A typed 0 (Ctrl-@, Ctrl-2) is what the PC's BIOS makes of it: an extended
// key with scan code 3. A lone 0 in the buffer would take the next key for
// its scan code.
constexpr uint8_t kCtrlAtScan = 3;
void PutTypedByte(uint8_t ch) {
    if (ch == 0) PutExtended(kCtrlAtScan);
    else PutPlain(ch);
}

// ---------------------------------------------------------------------------
// Terminal description: the sequences $TERM's terminfo entry gives for the
// keys the door knows.
struct KnownSequence {
    std::string bytes;
    uint8_t code;  // scan code of an extended key
};

struct TerminalKeys {
    bool loaded = false;
    std::vector<KnownSequence> sequences;
};

TerminalKeys terminalKeys;

void LoadTerminalDescription(const char* term);  // at the end of this file

void EnsureTerminalDescription() {
    if (!terminalKeys.loaded) LoadTerminalDescription(std::getenv("TERM"));
}

const KnownSequence* ExactTerminalSequence(const std::string& pending) {
    for (const KnownSequence& known : terminalKeys.sequences)
        if (known.bytes == pending) return &known;
    return nullptr;
}

bool ProperPrefixOfTerminalSequence(const std::string& pending) {
    for (const KnownSequence& known : terminalKeys.sequences)
        if (known.bytes.size() > pending.size() && known.bytes.compare(0, pending.size(), pending) == 0) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Terminal decoder.
//
// Escape sequences: collected in `pending` (ESC first), decided as soon as
// they are complete, or when kSequenceGapNs pass without a byte.
// UTF-8: a lead byte and its continuation bytes are collected the same way.
constexpr uint64_t kSequenceGapNs = 50'000'000;
constexpr size_t kMaxSequence = 16;  // longer unknown sequences are dropped

enum class DecoderState {
    kGround,
    kEscape,        // ESC seen
    kCsi,           // ESC [ and parameters
    kLinuxFunction, // ESC [ [: one letter follows (Linux console F1..F5)
    kSs3,           // ESC O and parameters
    kTerminalOnly,  // the start of a sequence only the terminal description knows
    kUtf8,          // a UTF-8 lead byte and some continuation bytes
};

struct Decoder {
    DecoderState state = DecoderState::kGround;
    std::string pending;
    uint64_t lastByteNs = 0;
    size_t utf8Needed = 0;  // continuation bytes still to come
};

Decoder decoder;

void StartOver() {
    decoder.state = DecoderState::kGround;
    decoder.pending.clear();
}

// The parameters of a CSI or SS3 sequence: numbers separated by ";". No key
// has a number above 999; a longer one stops growing there and makes the
// sequence none the door knows.
constexpr int kMaxParameter = 999;

struct Parameters {
    int values[4] = {0, 0, 0, 0};
    int count = 0;
    bool valid = true;
};

Parameters ParseParameters(const std::string& text) {
    Parameters parameters;
    if (text.empty()) return parameters;
    int value = 0;
    bool digits = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (value <= kMaxParameter) value = value * 10 + (c - '0');
            if (value > kMaxParameter) parameters.valid = false;
            digits = true;
        } else if (c == ';') {
            if (parameters.count < 4) parameters.values[parameters.count] = digits ? value : 1;
            ++parameters.count;
            value = 0;
            digits = false;
        } else {
            parameters.valid = false;
        }
    }
    if (parameters.count < 4) parameters.values[parameters.count] = digits ? value : 1;
    ++parameters.count;
    if (parameters.count > 4) parameters.valid = false;
    return parameters;
}

// The key of a complete CSI or SS3 sequence with these parameters and final
// byte, or 0 when it is none that the door knows.
uint8_t DecodeFinal(const std::string& parameterText, uint8_t final) {
    Parameters p = ParseParameters(parameterText);
    if (!p.valid) return 0;
    // With parameters "1;m" (or one number m in the old SS3 form) the key
    // carries modifier m; no parameters means no modifier.
    int modifier = 1;
    if (final != '~') {
        if (p.count == 2 && p.values[0] == 1) modifier = p.values[1];
        else if (p.count == 1 && !parameterText.empty()) modifier = p.values[0];
        else if (p.count > 1) return 0;
    } else if (p.count == 2) {
        modifier = p.values[1];
    } else if (p.count != 1 || parameterText.empty()) {
        return 0;
    }
    switch (final) {
        // Cursor keys: the sysop's modifiers do not change them.
        case 'A': return scan::kUp;
        case 'B': return scan::kDown;
        case 'C': return scan::kRight;
        case 'D': return scan::kLeft;
        case 'H': return scan::kHome;
        case 'F': return scan::kEnd;
        // F1..F4 in their SS3 and CSI letter forms.
        case 'P': return FunctionKeyScan(1, modifier);
        case 'Q': return FunctionKeyScan(2, modifier);
        case 'R': return FunctionKeyScan(3, modifier);
        case 'S': return FunctionKeyScan(4, modifier);
        case '~':
            switch (p.values[0]) {
                case 1: case 7: return scan::kHome;
                case 2: return scan::kIns;
                case 3: return scan::kDel;
                case 4: case 8: return scan::kEnd;
                case 5: return scan::kPgUp;
                case 6: return scan::kPgDn;
                case 11: case 12: case 13: case 14: case 15:
                    return FunctionKeyScan(static_cast<uint8_t>(p.values[0] - 10), modifier);
                case 17: case 18: case 19: case 20: case 21:
                    return FunctionKeyScan(static_cast<uint8_t>(p.values[0] - 11), modifier);
                default: return 0;
            }
        default: return 0;
    }
}

// A complete sequence: terminfo's meaning first, then the structure's. An
// unknown sequence gives nothing, so no stray bytes reach the door.
void FinishSequence(uint8_t structuralCode) {
    if (const KnownSequence* known = ExactTerminalSequence(decoder.pending)) structuralCode = known->code;
    if (structuralCode) PutExtended(structuralCode);
    StartOver();
}

// A sequence that stopped short (no byte for kSequenceGapNs).
void FlushPending() {
    const std::string& p = decoder.pending;
    if (const KnownSequence* known = ExactTerminalSequence(p)) {
        PutExtended(known->code);
    } else if (decoder.state == DecoderState::kUtf8) {
        uint8_t lead = static_cast<uint8_t>(p[0]);
        // A high byte with nothing after it: 8-bit meta with a letter.
        if (p.size() == 1 && IsLetter(lead & 0x7F)) PutExtended(AltScan(lead & 0x7F));
    } else if (p.size() == 1) {
        PutPlain(kEsc);  // the ESC key
    } else if (p.size() == 2) {
        uint8_t second = static_cast<uint8_t>(p[1]);
        if (IsLetter(second)) {
            PutExtended(AltScan(second));  // ESC O alone is Alt-O
        } else {
            PutPlain(kEsc);
            PutPlain(second);
        }
    }
    // Longer sequences cut off by the gap are dropped whole.
    StartOver();
}

void GroundByte(uint8_t ch) {
    if (ch == kEsc) {
        decoder.state = DecoderState::kEscape;
        decoder.pending.assign(1, static_cast<char>(ch));
        return;
    }
    if (ch == kDelByte) ch = kBackspace;
    if (ch < 0x80) {
        PutTypedByte(ch);
        return;
    }
    // A UTF-8 lead byte starts a character; anything else that is high is
    // 8-bit meta (Alt) with a letter, or a code page 437 byte as it stands.
    size_t needed = (ch >= 0xC2 && ch <= 0xDF) ? 1 : (ch >= 0xE0 && ch <= 0xEF) ? 2 : (ch >= 0xF0 && ch <= 0xF4) ? 3 : 0;
    if (needed) {
        decoder.state = DecoderState::kUtf8;
        decoder.pending.assign(1, static_cast<char>(ch));
        decoder.utf8Needed = needed;
        return;
    }
    if (IsLetter(ch & 0x7F))
        PutExtended(AltScan(ch & 0x7F));
    else
        PutPlain(ch);
}

void Utf8Byte(uint8_t ch) {
    if ((ch & 0xC0) != 0x80) {
        // Not a continuation: what came so far was no UTF-8.
        FlushPending();
        GroundByte(ch);
        return;
    }
    decoder.pending.push_back(static_cast<char>(ch));
    if (--decoder.utf8Needed > 0) return;
    const std::string& p = decoder.pending;
    uint8_t lead = static_cast<uint8_t>(p[0]);
    uint32_t codePoint = lead & (p.size() == 2 ? 0x1F : p.size() == 3 ? 0x0F : 0x07);
    for (size_t i = 1; i < p.size(); ++i) codePoint = codePoint << 6 | (static_cast<uint8_t>(p[i]) & 0x3F);
    if (uint8_t cp = Cp437Of(codePoint)) PutPlain(cp);  // characters code page 437 lacks are dropped
    StartOver();
}

void SequenceByte(uint8_t ch) {
    decoder.pending.push_back(static_cast<char>(ch));
    // A sequence the terminal description knows is taken as soon as it is
    // complete; while the bytes may still become one, the decision waits.
    bool mayBecomeKnown = ProperPrefixOfTerminalSequence(decoder.pending);
    if (!mayBecomeKnown) {
        if (const KnownSequence* known = ExactTerminalSequence(decoder.pending)) {
            PutExtended(known->code);
            StartOver();
            return;
        }
    }
    switch (decoder.state) {
        case DecoderState::kEscape:
            if (ch == '[') {
                decoder.state = DecoderState::kCsi;
            } else if (ch == 'O') {
                decoder.state = DecoderState::kSs3;  // or Alt-O, when nothing follows
            } else if (mayBecomeKnown) {
                decoder.state = DecoderState::kTerminalOnly;
            } else if (ch == kEsc) {
                // ESC ESC: the first is the ESC key, the second starts anew.
                PutPlain(kEsc);
                decoder.pending.assign(1, static_cast<char>(kEsc));
            } else if (IsLetter(ch)) {
                PutExtended(AltScan(ch));  // Alt and a letter
                StartOver();
            } else {
                // ESC and some other byte: both as they are.
                PutPlain(kEsc);
                StartOver();
                GroundByte(ch);
            }
            return;
        case DecoderState::kCsi:
            if (ch == '[' && decoder.pending.size() == 3) {
                decoder.state = DecoderState::kLinuxFunction;
                return;
            }
            [[fallthrough]];
        case DecoderState::kSs3:
            if (mayBecomeKnown) return;
            if (ch >= 0x40 && ch <= 0x7E) {
                FinishSequence(DecodeFinal(decoder.pending.substr(2, decoder.pending.size() - 3), ch));
                return;
            }
            if (ch < 0x20 || decoder.pending.size() >= kMaxSequence) {
                StartOver();  // not a sequence any terminal sends: dropped
                if (ch == kEsc) GroundByte(ch);
            }
            return;
        case DecoderState::kLinuxFunction:
            if (mayBecomeKnown) return;
            // ESC [ [ A..E: F1..F5 of the Linux console.
            FinishSequence(ch >= 'A' && ch <= 'E' ? FunctionKeyScan(static_cast<uint8_t>(ch - 'A' + 1), 1) : 0);
            return;
        case DecoderState::kTerminalOnly:
            if (!mayBecomeKnown) StartOver();  // no key of the description: dropped
            return;
        case DecoderState::kGround:
        case DecoderState::kUtf8:
            return;
    }
}

void DecodeByte(uint8_t ch) {
    switch (decoder.state) {
        case DecoderState::kGround: GroundByte(ch); break;
        case DecoderState::kUtf8: Utf8Byte(ch); break;
        default: SequenceByte(ch); break;
    }
}

// ---------------------------------------------------------------------------
// Key script.
struct ScriptItem {
    uint64_t dueNs = 0;
    std::vector<uint8_t> bytes;  // whole keys: plain bytes, or 0 and a scan code
    size_t sent = 0;             // bytes already in the buffer
    bool extended = false;       // one extended key (two bytes that go together)
};

struct Script {
    std::vector<ScriptItem> items;
    size_t next = 0;
};

Script script;

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Seconds as a decimal number ("2", "2.5", ".05") in nanoseconds.
bool ParseSeconds(const std::string& text, uint64_t& ns) {
    if (text.empty()) return false;
    uint64_t whole = 0;
    uint64_t fraction = 0;
    uint64_t scale = 1'000'000'000;
    size_t i = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, digits = true) {
        whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
        if (whole > 10'000'000) return false;
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, digits = true) {
            if (scale > 1) {
                scale /= 10;
                fraction += static_cast<uint64_t>(text[i] - '0') * scale;
            }
        }
    }
    if (!digits || i != text.size()) return false;
    ns = whole * 1'000'000'000 + fraction;
    return true;
}

bool ParseNumber(const std::string& text, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 0);
    return errno == 0 && *end == 0;
}

// A key name of the script: the key's bytes, or false when unknown.
bool KeyByName(const std::string& name, std::vector<uint8_t>& bytes) {
    std::string n = Lower(name);
    struct Named {
        const char* name;
        uint8_t plain;
        uint8_t code;
    };
    static const Named kNamed[] = {
        {"enter", 13, 0},      {"esc", 27, 0},          {"escape", 27, 0},      {"tab", 9, 0},
        {"backspace", 8, 0},   {"space", 32, 0},        {"home", 0, scan::kHome}, {"up", 0, scan::kUp},
        {"pgup", 0, scan::kPgUp}, {"left", 0, scan::kLeft}, {"right", 0, scan::kRight}, {"end", 0, scan::kEnd},
        {"down", 0, scan::kDown}, {"pgdn", 0, scan::kPgDn}, {"ins", 0, scan::kIns},  {"del", 0, scan::kDel},
    };
    for (const Named& named : kNamed) {
        if (n == named.name) {
            bytes = named.code ? std::vector<uint8_t>{0, named.code} : std::vector<uint8_t>{named.plain};
            return true;
        }
    }
    auto functionKey = [&](const std::string& prefix, uint8_t first) {
        if (n.compare(0, prefix.size(), prefix) != 0) return false;
        long number = 0;
        if (!ParseNumber(n.substr(prefix.size()), number) || number < 1 || number > 10) return false;
        bytes = {0, static_cast<uint8_t>(first + number - 1)};
        return true;
    };
    if (functionKey("f", scan::kF1) || functionKey("shift-f", scan::kShiftF1) || functionKey("ctrl-f", scan::kCtrlF1))
        return true;
    if (n.size() == 5 && n.compare(0, 4, "alt-") == 0 && IsLetter(static_cast<uint8_t>(n[4]))) {
        bytes = {0, AltScan(static_cast<uint8_t>(n[4]))};
        return true;
    }
    if (n.size() == 6 && n.compare(0, 5, "ctrl-") == 0 && IsLetter(static_cast<uint8_t>(n[5]))) {
        bytes = {static_cast<uint8_t>(n[5] - 'a' + 1)};
        return true;
    }
    return false;
}

// The text of a "text" line with its backslash escapes.
bool UnescapeText(const std::string& text, std::vector<uint8_t>& bytes) {
    for (size_t i = 0; i < text.size(); ++i) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        if (c != '\\') {
            bytes.push_back(c);
            continue;
        }
        if (++i >= text.size()) return false;
        switch (text[i]) {
            case '\\': bytes.push_back('\\'); break;
            case 'r': bytes.push_back(13); break;
            case 'n': bytes.push_back(10); break;
            case 't': bytes.push_back(9); break;
            case 'e': bytes.push_back(27); break;
            case 'x': {
                if (i + 2 >= text.size()) return false;
                long value = 0;
                if (!ParseNumber("0x" + text.substr(i + 1, 2), value)) return false;
                bytes.push_back(static_cast<uint8_t>(value));
                i += 2;
                break;
            }
            default: return false;
        }
    }
    return true;
}

// One line of the script; `atNs` is the script's time so far.
bool ParseScriptLine(const std::string& rawLine, uint64_t startNs, uint64_t& atNs, std::string& problem) {
    std::string line = rawLine;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') return true;
    size_t space = trimmed.find_first_of(" \t");
    std::string word = Lower(trimmed.substr(0, space));
    std::string argument = space == std::string::npos ? "" : Trim(trimmed.substr(space));

    uint64_t ns = 0;
    if (word == "wait") {
        if (!ParseSeconds(argument, ns)) return problem = "wait needs seconds, e.g. wait 2.5", false;
        atNs += ns;
        return true;
    }
    if (word == "at") {
        if (!ParseSeconds(argument, ns)) return problem = "at needs seconds from the start, e.g. at 10", false;
        atNs = startNs + ns;
        return true;
    }

    auto add = [&](std::vector<uint8_t> bytes, bool extended) {
        if (bytes == std::vector<uint8_t>{0}) {
            bytes = {0, kCtrlAtScan};  // as a typed 0 (GroundByte)
            extended = true;
        }
        ScriptItem item;
        item.dueNs = atNs;
        item.bytes = std::move(bytes);
        item.extended = extended;
        script.items.push_back(std::move(item));
    };
    if (word == "text") {
        // Everything after "text " as it stands, blanks included.
        size_t at = line.find_first_not_of(" \t");
        std::string text = line.substr(at + 4);
        if (!text.empty()) text.erase(0, 1);
        std::vector<uint8_t> bytes;
        if (!UnescapeText(text, bytes)) return problem = "bad backslash escape in text", false;
        if (bytes.empty()) return problem = "text needs some characters", false;
        for (uint8_t b : bytes) add({b}, false);
        return true;
    }
    if (word == "key") {
        std::vector<uint8_t> bytes;
        if (!KeyByName(argument, bytes)) return problem = "unknown key name '" + argument + "'", false;
        add(bytes, bytes.size() == 2);
        return true;
    }
    long value = 0;
    if (word == "byte") {
        if (!ParseNumber(argument, value) || value < 0 || value > 255) return problem = "byte needs 0 to 255", false;
        add({static_cast<uint8_t>(value)}, false);
        return true;
    }
    if (word == "scan") {
        if (!ParseNumber(argument, value) || value < 0 || value > 255) return problem = "scan needs 0 to 255", false;
        add({0, static_cast<uint8_t>(value)}, true);
        return true;
    }
    return problem = "unknown command '" + word + "'", false;
}

}  // namespace

// ---------------------------------------------------------------------------

void Reset() {
    buffer = KeyBuffer{};
    decoder = Decoder{};
    script = Script{};
}

bool LoadScript(const char* path, uint64_t nowNs) {
    script = Script{};
    // A script is a file: a FIFO or a device would be waited on for ever
    // (or opened with side effects), so it is opened without waiting and
    // refused unless it is a regular file.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "HOSTPC_KEYS: cannot read %s: %s\n", path, std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "HOSTPC_KEYS: %s is not a regular file\n", path);
        close(fd);
        return false;
    }
    FILE* file = fdopen(fd, "rb");
    if (!file) {
        std::fprintf(stderr, "HOSTPC_KEYS: cannot read %s: %s\n", path, std::strerror(errno));
        close(fd);
        return false;
    }
    std::string content;
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) content.append(chunk, got);
    std::fclose(file);

    uint64_t atNs = nowNs;
    size_t lineNumber = 0;
    size_t start = 0;
    while (start <= content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        ++lineNumber;
        std::string problem;
        if (!ParseScriptLine(content.substr(start, end - start), nowNs, atNs, problem)) {
            std::fprintf(stderr, "HOSTPC_KEYS: %s:%zu: %s\n", path, lineNumber, problem.c_str());
            script = Script{};
            return false;
        }
        start = end + 1;
    }
    return true;
}

bool LoadScriptFromEnvironment(uint64_t nowNs) {
    const char* path = std::getenv("HOSTPC_KEYS");
    if (!path || !*path) return true;
    return LoadScript(path, nowNs);
}

void UseTerminalType(const char* term) { LoadTerminalDescription(term); }

void FeedTerminalBytes(const uint8_t* bytes, size_t count, uint64_t nowNs) {
    EnsureTerminalDescription();
    if (decoder.state != DecoderState::kGround && nowNs >= decoder.lastByteNs + kSequenceGapNs) FlushPending();
    for (size_t i = 0; i < count; ++i) DecodeByte(bytes[i]);
    decoder.lastByteNs = nowNs;
}

void Service(uint64_t nowNs) {
    if (decoder.state != DecoderState::kGround && nowNs >= decoder.lastByteNs + kSequenceGapNs) FlushPending();
    while (script.next < script.items.size()) {
        ScriptItem& item = script.items[script.next];
        if (item.dueNs > nowNs) break;
        if (item.bytes.size() - item.sent > buffer.Room()) break;  // waits until the door reads keys
        buffer.Put(item.bytes.data() + item.sent, item.bytes.size() - item.sent);
        item.sent = item.bytes.size();
        ++script.next;
    }
}

uint64_t NextDeadlineNs() {
    uint64_t deadline = UINT64_MAX;
    if (decoder.state != DecoderState::kGround) deadline = decoder.lastByteNs + kSequenceGapNs;
    if (script.next < script.items.size()) {
        const ScriptItem& item = script.items[script.next];
        // A due key that does not fit waits for the door to read; that is no
        // reason to wake up.
        if (item.bytes.size() - item.sent <= buffer.Room() && item.dueNs < deadline) deadline = item.dueNs;
    }
    return deadline;
}

bool KeyPressed() { return buffer.count > 0; }

uint8_t ReadKey() { return buffer.Take(); }

void PushKey(uint8_t ch) { PutPlain(ch); }

void PushExtendedKey(uint8_t code) { PutExtended(code); }

}  // namespace hostpc::keyboard

// ---------------------------------------------------------------------------
// terminfo. Included last: its capability macros must not reach the code
// above.
#include <curses.h>
#include <term.h>

namespace hostpc::keyboard {
namespace {

void LoadTerminalDescription(const char* term) {
    terminalKeys.loaded = true;
    terminalKeys.sequences.clear();
    if (!term || !*term) return;

    struct Capability {
        const char* name;
        uint8_t code;
    };
    static const Capability kCapabilities[] = {
        {"kf1", 59},  {"kf2", 60},  {"kf3", 61},  {"kf4", 62},  {"kf5", 63},   {"kf6", 64},  {"kf7", 65},
        {"kf8", 66},  {"kf9", 67},  {"kf10", 68}, {"kf13", 84}, {"kf14", 85},  {"kf15", 86}, {"kf16", 87},
        {"kf17", 88}, {"kf18", 89}, {"kf19", 90}, {"kf20", 91}, {"kf21", 92},  {"kf22", 93}, {"kf25", 94},
        {"kf26", 95}, {"kf27", 96}, {"kf28", 97}, {"kf29", 98}, {"kf30", 99},  {"kf31", 100}, {"kf32", 101},
        {"kf33", 102}, {"kf34", 103}, {"khome", 71}, {"kcuu1", 72}, {"kpp", 73}, {"kcub1", 75}, {"kcuf1", 77},
        {"kend", 79}, {"kcud1", 80}, {"knp", 81}, {"kich1", 82}, {"kdch1", 83},
    };

    // Read the entry without disturbing a terminal that the screen set up.
    TERMINAL* previous = cur_term;
    int error = 0;
    if (setupterm(const_cast<char*>(term), -1, &error) != OK) {
        set_curterm(previous);
        return;
    }
    TERMINAL* ours = cur_term;
    for (const Capability& capability : kCapabilities) {
        char* value = tigetstr(const_cast<char*>(capability.name));
        if (value == nullptr || value == reinterpret_cast<char*>(-1) || value[0] != kEsc) continue;
        terminalKeys.sequences.push_back({value, capability.code});
    }
    set_curterm(previous);
    del_curterm(ours);
}

}  // namespace
}  // namespace hostpc::keyboard
