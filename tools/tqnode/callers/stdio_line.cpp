// The door's standard input and output: hosts on Unix run a native door with
// the caller on them (a pipe pair, a pseudo-terminal, or the socket itself).
// Bridged, both are made non-blocking and a terminal raw (no echo, no line
// editing, no signals from the caller's Ctrl-C); all of it goes back as it
// was.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "tools/tqnode/callers/handed_over_line.h"

namespace tqnode {
namespace {

class StdioLine final : public HandedOverLine {
public:
    explicit StdioLine(bool telnet) : telnet_(telnet) {}
    ~StdioLine() override { GiveBack(); }

    bool Take(std::string& error) override {
        for (int i = 0; i < 2; ++i) {
            saved_[i] = fcntl(i, F_GETFL);
            if (saved_[i] < 0) {
                error = i == 0 ? "standard input is not open" : "standard output is not open";
                return false;
            }
        }
        for (int i = 0; i < 2; ++i) fcntl(i, F_SETFL, saved_[i] | O_NONBLOCK);
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &savedTermios_) == 0) {
            termios raw = savedTermios_;
            cfmakeraw(&raw);
            if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) restoreTermios_ = true;
        }
        taken_ = true;
        return true;
    }

    void GiveBack() override {
        if (!taken_) return;
        if (restoreTermios_) tcsetattr(STDIN_FILENO, TCSADRAIN, &savedTermios_);
        // Standard input and output may share one open file (a terminal, a
        // socket): the flags go back in reverse, input's last.
        fcntl(STDOUT_FILENO, F_SETFL, saved_[1]);
        fcntl(STDIN_FILENO, F_SETFL, saved_[0]);
        taken_ = restoreTermios_ = false;
    }

    int InFd() const override { return STDIN_FILENO; }
    int OutFd() const override { return STDOUT_FILENO; }
    bool Telnet() const override { return telnet_; }

private:
    bool telnet_;
    bool taken_ = false;
    int saved_[2] = {0, 0};
    termios savedTermios_{};
    bool restoreTermios_ = false;
};

}  // namespace

std::unique_ptr<HandedOverLine> MakeStdioLine(bool telnet) { return std::make_unique<StdioLine>(telnet); }

}  // namespace tqnode
