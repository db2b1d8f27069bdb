// The local screen: the virtual PC's 80x25 text video memory shown in the
// sysop's terminal, the terminal's keys fed to the keyboard, and the final
// screen dump.
//
// The terminal is drawn from the cells alone (screen_painter.h): a control
// byte stored in video memory appears as a glyph and never acts on the
// terminal; beside the painter's sequences only one BEL per beep is sent.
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
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/host/keyboard.h"
#include "platform/host/machine.h"
#include "platform/host/screen_painter.h"
#include "platform/host/virtual_pc.h"

namespace hostpc {
namespace {

constexpr int kRows = 25;
constexpr int kColumns = 80;
constexpr uint64_t kRedrawIntervalNs = 20000000;  // at most 50 redraws a second
constexpr uint64_t kBellIntervalNs = 100000000;   // at most 10 bells a second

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
        painter.Invalidate();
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
        return lastDrawMachineNs + kRedrawIntervalNs;
    }

    int WakeFd() override { return readsKeys ? STDIN_FILENO : -1; }

    void Draw() {
        generation = ScreenGeneration();
        lastDrawNs = RealNs();
        lastDrawMachineNs = NowNs();
        ScreenPicture picture;
        TakeScreenPicture(picture);
        const std::string out = painter.Paint(picture);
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

    ScreenPainter painter;
    uint64_t generation = 0;
    uint64_t lastDrawNs = 0;
    uint64_t lastDrawMachineNs = 0;  // the same moment on the machine's clock, for its deadline
};

LocalScreen localScreen;
uint64_t lastBellNs = 0;

}  // namespace

const char* Cp437Utf8(uint8_t ch) { return ScreenGlyph(ch); }

void StartLocalScreen() {
    ScreenGlyph(0);  // the glyph table is made now, not in a signal handler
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
    ScreenPicture picture;
    TakeScreenPicture(picture);
    std::string cursorText = std::to_string(picture.cursorRow + 1) + " " + std::to_string(picture.cursorColumn + 1) +
                             (picture.cursorHidden ? " hidden\n" : " shown\n");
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
