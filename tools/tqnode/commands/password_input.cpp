/*
 * Reads a new password from standard input and checks it against the password rules. At a terminal
 * it is asked for twice with echo off, while signal handlers stand by to put the terminal back;
 * otherwise one line is taken as it comes. Both ways go through ReadLine, and Refuse turns its
 * outcome into a message. The terminal's settings must be saved before the handlers are installed
 * or echo goes off, because the normal path and the handler both restore from that one copy.
 */
#include "tools/tqnode/commands/password_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tqnode {
namespace {

// The terminal as it was, put back also when Ctrl-C ends the program while
// echo is off.
struct termios g_savedTerminal;
// Shared between the signal handler and the code it interrupts, hence the type: volatile
// sig_atomic_t is what C++ lets both sides use.
volatile sig_atomic_t g_echoOff = 0;

// Does nothing unless echo is off, so the normal path and the handler may both call it.
void RestoreTerminal() {
    if (g_echoOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
    g_echoOff = 0;
}

// Uses write rather than stdio, which must not be entered from a signal handler.
void OnInterrupt(int signal) {
    RestoreTerminal();
    ssize_t ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    ::signal(signal, SIG_DFL);
    // With the default action back in place, the signal is sent again, so the program ends by the
    // signal and its parent sees that. It takes effect once the handler returns, since the signal
    // is blocked until then.
    raise(signal);
}

// Newline stands for any line that was read, also an empty one; ReadNewPassword refuses the empty
// line later.
enum class LineEnd { Newline, EndOfInput, TooLong, Error };

// One line from standard input, its end of line dropped.
LineEnd ReadLine(Secret& line) {
    line.Clear();
    while (true) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LineEnd::Error;
        // A last line without a newline still counts, as when a script pipes in the bare password.
        // Only end of input with nothing read is EndOfInput.
        if (n == 0) return line.Empty() ? LineEnd::EndOfInput : LineEnd::Newline;
        if (c == '\n') break;
        if (!line.Append(c)) {
            // The rest of the line is read and dropped.
            while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
            }
            c = 0;
            return LineEnd::TooLong;
        }
        c = 0;
    }
    // Input with CR LF line ends gives the same password as input with LF alone. One CR at most is
    // dropped.
    if (!line.Empty() && line.Text().back() == '\r') line.PopBack();
    return LineEnd::Newline;
}

LineEnd ReadWithoutEcho(const std::string& prompt, Secret& line) {
    // The prompt goes to stderr, so it is seen even when stdout is redirected.
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    struct termios quiet = g_savedTerminal;
    // ECHONL is cleared too, because it echoes the newline even with ECHO off. ICANON keeps the
    // terminal's own line editing, so backspace works before the bytes are read.
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    quiet.c_lflag |= ICANON;
    // Set before echo goes off: a signal between the two lines would otherwise find 0 here and
    // leave the terminal silent.
    g_echoOff = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    LineEnd end = ReadLine(line);
    RestoreTerminal();
    // The caller's own Enter was not echoed, so the cursor is moved to a new line here.
    std::fputs("\n", stderr);
    return end;
}

bool Refuse(LineEnd end, std::string& error) {
    switch (end) {
    case LineEnd::EndOfInput: error = "no password given (type it, or give it on standard input)"; return false;
    case LineEnd::TooLong: error = "a password has 8 to 128 characters"; return false;
    case LineEnd::Error: error = std::string("cannot read the password: ") + std::strerror(errno); return false;
    case LineEnd::Newline: return true;
    }
    return false;
}

}  // namespace

bool ReadNewPassword(const std::string& userName, Secret& password, std::string& error) {
    if (!isatty(STDIN_FILENO)) {
        if (!Refuse(ReadLine(password), error)) return false;
    } else {
        if (tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0) {
            error = std::string("cannot use the terminal: ") + std::strerror(errno);
            return false;
        }
        struct sigaction action {}, oldInt {}, oldTerm {}, oldQuit {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &oldInt);
        sigaction(SIGTERM, &action, &oldTerm);
        sigaction(SIGQUIT, &action, &oldQuit);
        Secret again;
        // The second prompt is skipped when the first line was refused.
        bool ok = Refuse(ReadWithoutEcho("New password for " + userName + ": ", password), error) &&
                  Refuse(ReadWithoutEcho("The same once more: ", again), error);
        // The earlier handlers are put back before any return below, whether or not the reading
        // worked.
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGTERM, &oldTerm, nullptr);
        sigaction(SIGQUIT, &oldQuit, nullptr);
        if (!ok) return false;
        if (!(password == again)) {
            error = "the two passwords were not the same; nothing changed";
            return false;
        }
    }
    // Catches Enter alone: one empty line from a pipe, or two at the terminal, which pass the
    // comparison above as equal.
    if (password.Empty()) {
        error = "no password given (type it, or give it on standard input)";
        return false;
    }
    error = NewPasswordProblem(password);
    return error.empty();
}

}  // namespace tqnode
