// tqnode console NODE|PATH: the sysop's terminal attached to a running
// door's console socket (console_view.h does the translating).
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/tqnode/commands/bbs_directory.h"
#include "tools/tqnode/commands/command_line.h"
#include "tools/tqnode/commands/commands.h"
#include "tools/tqnode/commands/console_view.h"
#include "tools/tqnode/base/dos_path.h"
#include "tools/tqnode/base/files.h"
#include "tools/tqnode/nodes/nodes_in_use.h"
#include "tools/tqnode/dropfiles/records.h"

namespace tqnode {
namespace {

int g_signalPipe[2] = {-1, -1};

// Sends the signal number as one byte, since write is among the few calls allowed in a handler.
// The real work happens in the loop. errno is put back because the interrupted code may be about
// to test it.
void OnSignal(int signal) {
    int saved = errno;
    char byte = static_cast<char>(signal);
    ssize_t ignored = write(g_signalPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

// The monotonic clock does not jump when the system time is set, so the view's deadlines keep
// their distance.
uint64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Continues after short writes and interruptions. False means the descriptor took no more, which
// the loop treats as a terminal that went away.
bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The sysop's terminal in raw mode for the time of the attachment: every key
// reaches the door, Ctrl-C and Ctrl-Z as well (as on the DOS console).
class RawTerminal {
public:
    // When input is no terminal, or its settings cannot be read or changed, active_ stays false
    // and Restore leaves everything alone.
    RawTerminal() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios raw = saved_;
        cfmakeraw(&raw);
        // A read returns as soon as one byte is there, with no timer, so each key goes out at
        // once.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
    }
    // Covers the exits that skip the explicit Restore; after that call active_ is false and this
    // does nothing.
    ~RawTerminal() { Restore(); }
    void Restore() {
        // TCSAFLUSH drops input not yet read, so keys left over from the console do not land in
        // the shell.
        if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        active_ = false;
    }

private:
    termios saved_{};
    bool active_ = false;
};

// Falls back to the door's own screen size when output is no terminal or reports zero, so the size
// check in CommandConsole passes then.
void TerminalSize(int& rows, int& columns) {
    winsize size{};
    rows = hostpc::kScreenRows;
    columns = hostpc::kScreenColumns;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        rows = size.ws_row;
        columns = size.ws_col;
    }
}

std::string UserName(uid_t uid) {
    const passwd* entry = getpwuid(uid);
    return "uid " + std::to_string(uid) + (entry ? std::string(" (") + entry->pw_name + ")" : "");
}

// Whoever listens at the console's path must be the door: a process of the
// BBS's user (the owner of the directory that holds node<n>/), of this
// user, or of root. Another user's socket in its place (a node directory
// that was a symlink, or someone else's) would see the sysop's keys and
// show a screen of its own. Empty when the peer may be trusted.
std::string PeerProblem(int fd, const std::string& path) {
    // The kernel supplies these credentials, so the answer does not depend on anything the peer
    // says.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return std::string("cannot tell who listens at ") + path + ": " + std::strerror(errno);
    struct stat bbs {};
    // Two levels up from the socket: D/node3/S gives D, the directory whose owner counts.
    const std::string bbsDir = DirectoryOf(DirectoryOf(path));
    // If the directory cannot be examined this is false, leaving this user and root as the
    // accepted peers.
    const bool bbsOwner = stat(bbsDir.c_str(), &bbs) == 0 && bbs.st_uid == peer.uid;
    if (peer.uid == geteuid() || peer.uid == 0 || bbsOwner) return "";
    return path + " is not the door's: the process listening there runs as " + UserName(peer.uid) +
           ", not as " + (stat(bbsDir.c_str(), &bbs) == 0 ? UserName(bbs.st_uid) : std::string("the BBS's user")) +
           " whose BBS it is";
}

// Gives a connected, non-blocking socket that the caller must close, or -1 after printing the
// reason. A node of 0 means the target was a path, with no node number to look up.
int Connect(const std::string& path, const std::string& name, const std::string& bbsDir, int node) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, because one byte must remain for the terminating zero that the
    // zeroed address provides.
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "tqnode console: the socket path %s is longer than %zu bytes\n", path.c_str(),
                     sizeof address.sun_path - 1);
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // The peer is checked before a single key is sent or any of its output drawn.
        if (std::string problem = PeerProblem(fd, path); !problem.empty()) {
            std::fprintf(stderr, "tqnode console: %s\n", problem.c_str());
            close(fd);
            return -1;
        }
        // Set after connecting, so that connect itself finishes or fails in one call; from here a
        // full or empty socket gives EAGAIN instead of stalling the loop.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }
    // Saved first, as close may overwrite errno and the messages below depend on it.
    const int error = errno;
    if (fd >= 0) close(fd);
    // No socket file: either nothing runs there or the node runs a DOS door, and the list of nodes
    // in use tells which.
    if (error == ENOENT) {
        bool dos = false;
        if (node > 0)
            for (const NodeInUse& n : NodesInUse(bbsDir, time(nullptr))) dos = dos || (n.node == node && n.door == NodeKind::Dos);
        if (dos)
            std::fprintf(stderr,
                         "tqnode console: %s runs the DOS door in DOSBox, which offers no console; "
                         "tqnode nodes shows the call, logs/node%d.log what DOSBox said\n",
                         name.c_str(), node);
        else
            std::fprintf(stderr, "tqnode console: no door runs on %s (there is no %s)\n", name.c_str(), path.c_str());
    } else if (error == ECONNREFUSED) {
        // The socket file exists but nobody listens on it any more.
        std::fprintf(stderr, "tqnode console: the door on %s has ended (%s is left over)\n", name.c_str(),
                     path.c_str());
    } else {
        std::fprintf(stderr, "tqnode console: cannot attach to %s: %s\n", path.c_str(), std::strerror(error));
    }
    return -1;
}

}  // namespace

int CommandConsole(const std::vector<std::string>& args) {
    std::string target, bbs;
    bool watch = false;
    CommandLine line("console",
                     "Attaches this terminal to a running node as its sysop's console: the door's screen\n"
                     "is drawn whole, then follows live, and the keys typed are the door's local keyboard\n"
                     "(F10 the status bar, Alt-C, F1 chat, PgUp/PgDn, Shift-F1 macros...). One console at a\n"
                     "time types; the first key taken when nobody types takes the keyboard, a minute without\n"
                     "a key gives it up. Ctrl-] detaches, as does closing the terminal; the door runs on.\n"
                     "Wants an 80 x 25 terminal (26 rows show a status row below the screen).");
    line.Argument("NODE|PATH", target, "the node's number (with --bbs), or the path of its console socket").Required();
    line.Text("--bbs", "DIR", bbs, "the BBS directory of tqnode serve, or the work directory of tqnode door");
    line.Switch("--watch", watch, "only watch, never take the keyboard");
    if (auto exit = line.Parse(args)) return *exit;

    long node = 0;
    std::string path, name, bbsDir;
    // Whatever does not parse as a number from 1 to 255 is taken as a socket path.
    if (ParseWholeNumber(target, 1, 255, node)) {
        if (bbs.empty()) return line.Refuse("--bbs DIR is missing: a node's number needs the BBS directory");
        if (std::string problem = NotABbs(bbs); !problem.empty())
            return line.Refuse("--bbs " + problem + ", got \"" + bbs + "\"");
        bbsDir = AbsolutePath(bbs);
        path = ConsoleSocketPath(bbsDir, static_cast<int>(node));
        name = "node " + std::to_string(node);
    } else {
        // Reset in case the failed parse left a value, since Connect reads 0 as no node number.
        node = 0;
        path = target;
        name = target;
    }
    // A smaller terminal would cut the door's screen: said before the
    // terminal is touched, and nothing else done.
    {
        int rows = 0, columns = 0;
        TerminalSize(rows, columns);
        if (rows < hostpc::kScreenRows || columns < hostpc::kScreenColumns) {
            std::fprintf(stderr,
                         "tqnode console: this terminal is %d x %d; the door's screen needs %d x %d (%d rows show a "
                         "status row below it). Make it larger and attach again.\n",
                         columns, rows, hostpc::kScreenColumns, hostpc::kScreenRows, hostpc::kScreenRows + 1);
            return kExitFailure;
        }
    }
    int fd = Connect(path, name, bbsDir, static_cast<int>(node));
    if (fd < 0) return kExitFailure;

    // Created before the handlers that write to it. Non-blocking, so a full pipe cannot hang a
    // handler, nor an empty one the loop.
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return kExitFailure;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // In raw mode Ctrl-C arrives as a key, so SIGINT here comes from elsewhere, such as kill.
    for (int sig : {SIGWINCH, SIGHUP, SIGTERM, SIGINT, SIGQUIT}) sigaction(sig, &action, nullptr);
    // Writing to a closed terminal then fails with an error that WriteAll reports, instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);

    ConsoleView view(name, watch);
    int rows = 0, columns = 0;
    TerminalSize(rows, columns);
    view.SetTerminalSize(rows, columns);
    // Built after the handlers are in place, so a SIGTERM from here on ends the loop and the
    // terminal settings are put back.
    RawTerminal terminal;
    std::string toTerminal = view.Begin(), toDoor;
    std::string farewell;
    int exitCode = 0;
    bool terminalOpen = true;
    while (farewell.empty()) {
        if (!toTerminal.empty()) {
            if (!WriteAll(STDOUT_FILENO, toTerminal)) {
                terminalOpen = false;  // the terminal went away: detach
                break;
            }
            toTerminal.clear();
        }
        while (!toDoor.empty()) {
            ssize_t n = send(fd, toDoor.data(), toDoor.size(), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            if (n <= 0) {
                toDoor.clear();
                break;  // the read below sees the door gone
            }
            toDoor.erase(0, static_cast<size_t>(n));
        }
        pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0},
                         {fd, static_cast<short>(POLLIN | (toDoor.empty() ? 0 : POLLOUT)), 0},
                         {g_signalPipe[0], POLLIN, 0}};
        const uint64_t now = MonotonicNs(), deadline = view.NextDeadlineNs();
        int timeout = -1;
        // Rounds up to whole milliseconds: 2,500,000 ns left gives 2 + 1 = 3 ms. Rounding down
        // would wake just before the deadline and spin with a timeout of 0. UINT64_MAX means no
        // deadline and leaves -1, an endless wait.
        if (deadline != UINT64_MAX) timeout = deadline <= now ? 0 : static_cast<int>((deadline - now) / 1000000 + 1);
        int ready = poll(fds, 3, timeout);
        // An interrupted poll carries on; the byte the handler wrote makes the next poll return at
        // once.
        if (ready < 0 && errno != EINTR) break;
        view.Service(MonotonicNs(), toDoor);
        if (fds[2].revents & POLLIN) {
            char signals[16];
            ssize_t n = read(g_signalPipe[0], signals, sizeof signals);
            for (ssize_t i = 0; i < n; ++i) {
                if (signals[i] == SIGWINCH) {
                    TerminalSize(rows, columns);
                    view.SetTerminalSize(rows, columns);
                    toTerminal += view.Repaint();
                } else {
                    farewell = "tqnode console: detached from " + name + "; the door runs on.";
                    // After SIGHUP the terminal is gone, so no farewell is written to it.
                    terminalOpen = signals[i] != SIGHUP;
                }
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            uint8_t bytes[16384];
            ssize_t n = recv(fd, bytes, sizeof bytes, 0);
            // Zero bytes means the door closed its end. This counts as a normal finish, and the
            // exit code stays 0.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                farewell = "tqnode console: the door on " + name + " has ended.";
            } else if (n > 0) {
                switch (view.FromDoor(bytes, static_cast<size_t>(n), MonotonicNs(), toTerminal)) {
                case ConsoleView::DoorSays::Going: break;
                case ConsoleView::DoorSays::Refused:
                    farewell = "tqnode console: " + name + " refused this console: " + view.Reason();
                    exitCode = kExitFailure;
                    break;
                case ConsoleView::DoorSays::Garbled:
                    farewell = "tqnode console: " + path + " is not a door's console";
                    exitCode = kExitFailure;
                    break;
                }
            }
        }
        // Skipped once a farewell is set, so a key arriving in the same turn cannot replace the
        // reason already found.
        if (farewell.empty() && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            uint8_t bytes[1024];
            ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                farewell = "tqnode console: detached from " + name + "; the door runs on.";
                terminalOpen = false;
            } else if (n > 0 && !view.FromTerminal(bytes, static_cast<size_t>(n), MonotonicNs(), toDoor, toTerminal)) {
                // FromTerminal gives false when the sysop asks to detach; the terminal is still
                // open, so the farewell is shown.
                farewell = "tqnode console: detached from " + name + "; the door runs on.";
            }
        }
    }
    // The keys typed before Ctrl-] still go.
    if (!toDoor.empty()) {
        // Blocking again, so a full socket buffer makes this last send wait rather than fail. If
        // the door is gone the send fails and the result is ignored.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        ssize_t ignored = send(fd, toDoor.data(), toDoor.size(), MSG_NOSIGNAL);
        (void)ignored;
    }
    close(fd);
    if (terminalOpen) {
        // The door's last output goes out before the farewell, and both before the old terminal
        // settings return.
        WriteAll(STDOUT_FILENO, toTerminal + view.Leave(farewell));
        terminal.Restore();
    }
    return exitCode;
}


}  // namespace tqnode
