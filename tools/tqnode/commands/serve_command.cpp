// tqnode serve: the BBS's telnet front end. Its command line; the server
// itself is in server.cpp. With --dos the door is the DOS build in DOSBox.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/tqnode/commands/command_line.h"
#include "tools/tqnode/commands/commands.h"
#include "tools/tqnode/nodes/door_runner.h"
#include "tools/tqnode/nodes/dos_node.h"
#include "tools/tqnode/nodes/node_files.h"
#include "tools/tqnode/base/dos_path.h"
#include "tools/tqnode/net/listener.h"
#include "tools/tqnode/server/server.h"

namespace tqnode {

int CommandServe(const std::vector<std::string>& args) {
    ServeOptions options;
    bool noGuest = false;
    const char* drive = getenv("HOSTPC_DRIVE_C");
    options.door.driveRoot = drive && *drive ? drive : "/";
    CommandLine line("serve",
                     "Answers telnet callers: each types a name (Enter alone: the guest) and a user's password,\n"
                     "then gets the lowest free node and runs the door on it. SIGTERM, SIGINT or SIGHUP stops the server.");
    line.Custom("--listen", "ADDR:PORT", "", "where callers call; port 0 lets the system pick one",
                [&options](const std::string& value, std::string& problem) {
                    std::string host, port;
                    if (!SplitListenAddress(value, host, port, problem)) return false;
                    options.listen = value;
                    return true;
                })
        .Required();
    line.Text("--bbs", "DIR", options.bbs, "the BBS directory (CONFIG.1, users.db, logs)").Required();
    line.Number("--nodes", "N", 1, kMaxNodes, options.nodes, "how many nodes callers may take");
    line.Text("--door", "PATH", options.door.door, "the Linux door program").Default("$TQSTATS, else tqstats beside tqnode");
    line.Switch("--dos", options.door.dos, "run the DOS door (TQSTATS.EXE) in DOSBox instead");
    line.Text("--dos-exe", "PATH", options.door.dosExe, "the DOS door for --dos")
        .Default("platform/dos/TQSTATS.EXE of tqnode's build, else TQSTATS.EXE beside tqnode");
    line.Custom("--charset", "auto|cp437|utf8", "auto", "what the caller's terminal is sent: auto by its terminal type",
                [&options](const std::string& value, std::string& problem) {
                    if (ParseCharset(value, options.terminal.charset)) return true;
                    problem = "takes auto, cp437 or utf8";
                    return false;
                });
    line.Custom("--terminal", "auto|bbs|xterm", "auto",
                "the caller's terminal: a BBS terminal (bytes as the door sends them) or an xterm; auto by its terminal type",
                [&options](const std::string& value, std::string& problem) {
                    if (ParseTerminalKind(value, options.terminal.terminal)) return true;
                    problem = "takes auto, bbs or xterm";
                    return false;
                });
    line.Custom("--web", "ADDR:PORT", "", "where browsers call: the page with a terminal, and its WebSocket",
                [&options](const std::string& value, std::string& problem) {
                    std::string host, port;
                    if (!SplitListenAddress(value, host, port, problem)) return false;
                    options.web = value;
                    return true;
                });
    line.Text("--web-root", "DIR", options.webRoot, "the page's files for --web")
        .Default("web/ beside tqnode, else share/tqnode/web beside its bin/");
    line.Number("--login-timeout", "SECS", 1, 3600, options.loginTimeoutSecs, "how long a caller may take to log in");
    line.Number("--first-key-timeout", "SECS", 1, 3600, options.firstKeyTimeoutSecs,
                "how long a caller may sit at the first prompt without typing anything");
    line.Switch("--no-guest", noGuest, "no guest: every caller logs in as a user with a password");
    line.Switch("--new-users", options.login.newUsers, "a caller with a name no user has may make an account");
    line.Number("--max-logins", "N", 1, 4096, options.maxLogins,
                "connections not yet logged in, in all (telnet callers and browsers each)");
    line.Number("--max-logins-per-address", "N", 1, 4096, options.maxLoginsPerAddress,
                "connections not yet logged in from one address (an IPv6 /64)");
    line.Number("--max-doors-per-address", "N", 1, kMaxNodes, options.maxDoorsPerAddress,
                "callers from one address on nodes at once");
    line.Number("--max-guest-doors-per-address", "N", 1, kMaxNodes, options.maxGuestDoorsPerAddress,
                "guests from one address on nodes at once");
    line.Number("--stall-timeout", "SECS", 1, 3600, options.stallTimeoutSecs,
                "a caller whose output has not moved for this long is hung up");
    line.Number("--baud", "N", 50, 115200, options.door.baud, "the line speed the drop file tells the door");
    line.Text("--drive-c", "ROOT", options.door.driveRoot, "the Linux directory the door's drive C: stands for")
        .Default("$HOSTPC_DRIVE_C, else /");
    if (auto exit = line.Parse(args)) return *exit;
    options.login.guest = !noGuest;
    if (options.door.dos && !options.door.door.empty())
        return line.Refuse("--door and --dos do not go together: --door names the Linux door, --dos runs the DOS one");
    if (!options.door.dos) {
        // Found now, as the DOS program is, rather than at the first caller.
        options.door.door = DefaultDoorPath(options.door.door);
        struct stat st {};
        errno = 0;
        if (stat(options.door.door.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            access(options.door.door.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "tqnode: the door %s cannot be run (%s); name it with --door PATH\n",
                         options.door.door.c_str(), errno ? std::strerror(errno) : "not a file");
            return kExitFailure;
        }
    }
    if (options.door.dos) {
        options.door.dosbox = FindDosBox();
        if (options.door.dosbox.empty()) {
            std::fprintf(stderr, "tqnode: --dos needs dosbox, and there is none on PATH\n");
            return kExitFailure;
        }
        options.door.dosExe = DefaultDosExePath(options.door.dosExe);
        if (access(options.door.dosExe.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "tqnode: --dos: the DOS program %s cannot be read (%s); name it with --dos-exe PATH\n",
                         options.door.dosExe.c_str(), std::strerror(errno));
            return kExitFailure;
        }
    }
    // Each node's configuration as the door would find it: one it cannot use
    // is named now, not told to every caller as a node out of order.
    for (int node = 1; node <= options.nodes; ++node) {
        std::string error;
        if (!CheckNodeConfig(AbsolutePath(options.bbs), node, options.door.driveRoot, error)) {
            std::fprintf(stderr, "tqnode: node %d cannot be served: %s\n", node, error.c_str());
            return kExitFailure;
        }
    }
    return RunServer(std::move(options));
}

}  // namespace tqnode
