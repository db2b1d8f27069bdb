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
//              lowercase hexadecimal digits apiece (160 characters), then LF;
//   path.cursor  the cursor's row and column (1-based) and whether it is
//              shown: "15 1 shown" or "15 1 hidden", then LF.
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/cp437.h"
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

struct Utf8Table {
    char glyph[256][4] = {};
    Utf8Table() {
        for (int ch = 0; ch < 256; ++ch) {
            // The NUL character shows as a blank.
            const char32_t cp = ch == 0 ? U' ' : Cp437Glyph(static_cast<uint8_t>(ch));
            std::string utf8;
            AppendUtf8(utf8, cp);
            utf8.copy(glyph[ch], sizeof glyph[ch] - 1);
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

// Leaving the terminal: reset colours, show the cursor and put it at column
// 1 of the row below the last one the program used, so the shell's prompt
// and whatever follows it (the demo's summary) come after the door's screen
// without scrolling it away. When the bottom row is used, a line feed below
// it (which leaves column 1 whether or not the terminal adds a CR).
constexpr char kLeaveBottom[] = "\x1b[0m\x1b[?25h\x1b[25;1H\n";

// The 1-based row after the last row that shows anything: a character other
// than a blank or NUL, or a background colour.
int RowBelowScreen() {
    for (int row = kRows - 1; row >= 0; --row)
        for (int column = 0; column < kColumns; ++column) {
            uint16_t cell = ActiveCell(static_cast<uint8_t>(row), static_cast<uint8_t>(column));
            uint8_t ch = static_cast<uint8_t>(cell & 0xFF);
            if ((ch != ' ' && ch != 0) || (cell & 0x7000) != 0) return row + 2;
        }
    return 1;
}

// Writes the leave sequence; no allocation, so a signal handler may call it.
void WriteLeaveSequence() {
    int row = RowBelowScreen();
    if (row > kRows) {
        WriteAll(STDOUT_FILENO, kLeaveBottom, sizeof kLeaveBottom - 1);
        return;
    }
    char sequence[24] = "\x1b[0m\x1b[?25h\x1b[";
    size_t length = sizeof "\x1b[0m\x1b[?25h\x1b[" - 1;
    if (row >= 10) sequence[length++] = static_cast<char>('0' + row / 10);
    sequence[length++] = static_cast<char>('0' + row % 10);
    for (char ch : {';', '1', 'H'}) sequence[length++] = ch;
    WriteAll(STDOUT_FILENO, sequence, length);
}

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
        WriteLeaveSequence();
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
    WriteLeaveSequence();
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
    const CursorState& cursor = Cursor();
    std::string cursorText = std::to_string(cursor.row + 1) + " " + std::to_string(cursor.column + 1) +
                             ((cursor.startLine & kCursorHidden) ? " hidden\n" : " shown\n");
    bool ok = true;
    for (const auto& [name, content] : {std::pair{path, &text}, std::pair{path + ".attr", &attributes},
                                        std::pair{path + ".cursor", &cursorText}}) {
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
