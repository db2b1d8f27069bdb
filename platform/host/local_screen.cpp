// The local screen: the virtual PC's 80x25 text video memory shown in the
// sysop's terminal, the terminal's keys fed to the keyboard, and the final
// screen dump.
//
// The terminal is drawn from the cells alone. Every cell goes out as the
// Unicode form of its CP437 glyph, so a control byte stored in video memory
// (a caller's ESC, BEL, an OSC sequence) appears as a glyph and never acts
// on the terminal; the only control sequences sent are our own cursor
// positioning, SGR colours and cursor visibility, and one BEL per beep.
//
// Screen dump (HOSTPC_SCREEN_DUMP=path), written at exit:
//   path       25 lines, each exactly 80 characters (CP437 shown as Unicode,
//              UTF-8) followed by LF;
//   path.attr  25 lines, each the 80 attribute bytes of that row as two
//              lowercase hexadecimal digits apiece (160 characters), then LF.
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/keyboard.h"
#include "platform/host/machine.h"
#include "platform/host/virtual_pc.h"

namespace hostpc {
namespace {

constexpr int kRows = 25;
constexpr int kColumns = 80;
constexpr uint64_t kRedrawIntervalNs = 20000000;  // at most 50 redraws a second
constexpr uint64_t kBellIntervalNs = 100000000;   // at most 10 bells a second
constexpr uint8_t kCursorHidden = 0x20;           // start-line bit of the BIOS cursor shape
constexpr uint8_t kBlinkBit = 0x80;

// CP437 as Unicode code points. 0x00 shows as a blank.
constexpr uint16_t kCp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

struct Utf8Table {
    char glyph[256][4] = {};
    Utf8Table() {
        for (int ch = 0; ch < 256; ++ch) {
            uint16_t cp = kCp437[ch];
            char* out = glyph[ch];
            if (cp < 0x80) {
                out[0] = static_cast<char>(cp);
            } else if (cp < 0x800) {
                out[0] = static_cast<char>(0xC0 | (cp >> 6));
                out[1] = static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                out[0] = static_cast<char>(0xE0 | (cp >> 12));
                out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out[2] = static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
    }
};

const Utf8Table& Glyphs() {
    static const Utf8Table table;
    return table;
}

uint64_t RealNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// PC colour numbers (blue = 1, green = 2, red = 4) as ANSI ones (red = 1, blue = 4).
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string Sgr(uint8_t attribute) {
    int fg = attribute & 0x0F;
    int bg = (attribute >> 4) & 0x07;
    std::string s = "\x1b[0;";
    if (attribute & kBlinkBit) s += "5;";
    s += std::to_string(fg < 8 ? 30 + kAnsiColour[fg] : 90 + kAnsiColour[fg - 8]);
    s += ";";
    s += std::to_string(40 + kAnsiColour[bg]);
    s += "m";
    return s;
}

void WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t put = write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (put <= 0) return;
        data += put;
        size -= static_cast<size_t>(put);
    }
}

// Reset colours, show the cursor, put it below the drawn screen (the line
// feed leaves column 1 whether or not the terminal adds a CR to it).
constexpr char kLeaveSequence[] = "\x1b[0m\x1b[?25h\x1b[25;1H\n";

class LocalScreen final : public Pollable {
public:
    bool active = false;
    bool readsKeys = false;
    termios saved{};
    bool termiosSaved = false;

    void Start() {
        if (active) return;
        active = true;
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
            termiosSaved = true;
            termios raw = saved;
            // Raw keys, no echo; ISIG stays so Ctrl-C ends the program in order.
            raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
            raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
            raw.c_cflag |= CS8;
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
            readsKeys = true;
        }
        std::string out = "\x1b[0m\x1b[2J\x1b[H";
        WriteAll(STDOUT_FILENO, out.data(), out.size());
        full = true;
        Draw();
        AddPollable(this);
    }

    void Finish() {
        if (!active) return;
        Draw();
        RemovePollable(this);
        WriteAll(STDOUT_FILENO, kLeaveSequence, sizeof kLeaveSequence - 1);
        if (termiosSaved) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        active = false;
        readsKeys = false;
    }

    void Service(uint64_t nowNs) override {
        if (readsKeys) ReadKeys(nowNs);
        if (generation != ScreenGeneration() && RealNs() - lastDrawNs >= kRedrawIntervalNs) Draw();
    }

    uint64_t NextDeadlineNs() override {
        if (generation == ScreenGeneration() || ClockIsVirtual()) return UINT64_MAX;
        uint64_t since = RealNs() - lastDrawNs;
        return NowNs() + (since >= kRedrawIntervalNs ? 0 : kRedrawIntervalNs - since);
    }

    int WakeFd() override { return readsKeys ? STDIN_FILENO : -1; }

    void Draw() {
        generation = ScreenGeneration();
        lastDrawNs = RealNs();
        std::string out;
        int lastAttribute = -1;
        int atRow = -1, atColumn = -1;  // where the terminal's cursor is after our last glyph
        for (int row = 0; row < kRows; ++row) {
            for (int column = 0; column < kColumns; ++column) {
                uint16_t cell = ActiveCell(static_cast<uint8_t>(row), static_cast<uint8_t>(column));
                uint16_t& shown = shadow[row][column];
                if (!full && shown == cell) continue;
                shown = cell;
                if (row != atRow || column != atColumn) {
                    out += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
                }
                uint8_t attribute = static_cast<uint8_t>(cell >> 8);
                if (attribute != lastAttribute) {
                    out += Sgr(attribute);
                    lastAttribute = attribute;
                }
                out += Glyphs().glyph[cell & 0xFF];
                atRow = row;
                atColumn = column + 1;
            }
        }
        full = false;
        const CursorState& cursor = Cursor();
        bool hidden = (cursor.startLine & kCursorHidden) != 0 || cursor.row >= kRows || cursor.column >= kColumns;
        if (!out.empty() || hidden != cursorHidden || cursor.row != cursorRow || cursor.column != cursorColumn) {
            out += "\x1b[0m";
            if (!hidden) out += "\x1b[" + std::to_string(cursor.row + 1) + ";" + std::to_string(cursor.column + 1) + "H";
            out += hidden ? "\x1b[?25l" : "\x1b[?25h";
            cursorHidden = hidden;
            cursorRow = cursor.row;
            cursorColumn = cursor.column;
        }
        WriteAll(STDOUT_FILENO, out.data(), out.size());
    }

private:
    void ReadKeys(uint64_t nowNs) {
        for (;;) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
            uint8_t bytes[256];
            ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
            if (got <= 0) {
                readsKeys = false;  // the terminal went away: no more keys from it
                return;
            }
            keyboard::FeedTerminalBytes(bytes, static_cast<size_t>(got), nowNs);
        }
    }

    uint16_t shadow[kRows][kColumns] = {};
    bool full = true;
    uint64_t generation = 0;
    uint64_t lastDrawNs = 0;
    bool cursorHidden = false;
    uint8_t cursorRow = 0xFF, cursorColumn = 0xFF;
};

LocalScreen localScreen;
uint64_t lastBellNs = 0;

}  // namespace

const char* Cp437Utf8(uint8_t ch) { return Glyphs().glyph[ch]; }

void StartLocalScreen() {
    Glyphs();
    static bool atExitRegistered = false;
    if (!atExitRegistered) {
        // Also for an exit that bypasses ExitProgram.
        std::atexit([] { localScreen.Finish(); });
        atExitRegistered = true;
    }
    localScreen.Start();
}

void FinishLocalScreen() { localScreen.Finish(); }

bool LocalScreenActive() { return localScreen.active; }

void EmergencyRestoreTerminal() {
    if (!localScreen.active) return;
    write(STDOUT_FILENO, kLeaveSequence, sizeof kLeaveSequence - 1);
    if (localScreen.termiosSaved) tcsetattr(STDIN_FILENO, TCSANOW, &localScreen.saved);
}

void RingTerminalBell() {
    if (!localScreen.active) return;
    uint64_t now = RealNs();
    if (lastBellNs != 0 && now - lastBellNs < kBellIntervalNs) return;
    lastBellNs = now;
    WriteAll(STDOUT_FILENO, "\a", 1);
}

bool WriteScreenDump(const std::string& path) {
    std::string text, attributes;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            uint16_t cell = ActiveCell(static_cast<uint8_t>(row), static_cast<uint8_t>(column));
            text += Cp437Utf8(static_cast<uint8_t>(cell & 0xFF));
            attributes += kHex[(cell >> 12) & 0xF];
            attributes += kHex[(cell >> 8) & 0xF];
        }
        text += '\n';
        attributes += '\n';
    }
    bool ok = true;
    for (const auto& [name, content] : {std::pair{path, &text}, std::pair{path + ".attr", &attributes}}) {
        FILE* f = std::fopen(name.c_str(), "wb");
        if (!f) {
            ok = false;
            continue;
        }
        ok = std::fwrite(content->data(), 1, content->size(), f) == content->size() && ok;
        ok = std::fclose(f) == 0 && ok;
    }
    return ok;
}

void WriteStderrEcho(uint8_t ch) {
    // CR is dropped and LF kept, so the messages read as lines; a beep
    // makes no sound here; every other byte shows as its glyph, so nothing
    // a caller sends can act on the terminal behind standard error.
    if (ch == '\r' || ch == 7) return;
    if (ch == '\n') {
        WriteAll(STDERR_FILENO, "\n", 1);
        return;
    }
    const char* glyph = Cp437Utf8(ch);
    WriteAll(STDERR_FILENO, glyph, std::char_traits<char>::length(glyph));
}

}  // namespace hostpc
