// tqnode serve: the BBS's telnet front end. Its command line; the server
// itself is in server.cpp. With --dos the door is the DOS build in DOSBox.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/tqnode/commands.h"
#include "tools/tqnode/dos_node.h"
#include "tools/tqnode/server.h"

namespace tqnode {
namespace {

void PrintServeUsage() {
    std::fputs(
        "usage: tqnode serve --listen ADDR:PORT --bbs DIR [--nodes N] [--door PATH | --dos [--dos-exe PATH]]\n"
        "                    [--terminal auto|bbs|xterm] [--charset auto|cp437|utf8] [--login-timeout SECS]\n"
        "                    [--baud N] [--drive-c ROOT]\n",
        stderr);
}

// Digits only, so signs and blanks are refused. The limit of 9 digits keeps the number at
// 999999999 or less, which fits a 32-bit int, so std::stoi cannot throw for overflow. `value` is
// written only on success, which leaves the caller's default alone otherwise.
bool ParseWhole(const std::string& text, int minimum, int maximum, int& value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    int v = std::stoi(text);
    if (v < minimum || v > maximum) return false;
    value = v;
    return true;
}

}  // namespace

// Fills the options from left to right, so a repeated option takes its last value, and starts the
// server only when every check has passed. A bad command line gives kExitUsage; a DOS setup that
// cannot run gives kExitFailure.
int CommandServe(const std::vector<std::string>& args) {
    ServeOptions options;
    const char* drive = getenv("HOSTPC_DRIVE_C");
    // Set before the loop so that --drive-c overrides the environment. A variable that is set but
    // empty counts as unset.
    options.door.driveRoot = drive && *drive ? drive : "/";
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option that needs a value but stands last matches no branch and ends in the usage
        // text. The next argument is taken as the value even if it begins with "--".
        bool hasValue = i + 1 < args.size();
        if (a == "--listen" && hasValue) options.listen = args[++i];
        else if (a == "--bbs" && hasValue) options.bbs = args[++i];
        else if (a == "--door" && hasValue) options.door.door = args[++i];
        else if (a == "--drive-c" && hasValue) options.door.driveRoot = args[++i];
        else if (a == "--nodes" && hasValue) {
            // The upper bound is also that of NodeTable's array, which has kMaxNodes + 1 slots so
            // that node 255 is a valid index.
            if (!ParseWhole(args[++i], 1, kMaxNodes, options.nodes)) {
                std::fprintf(stderr, "tqnode: --nodes takes 1 to 255\n");
                return kExitUsage;
            }
        } else if (a == "--login-timeout" && hasValue) {
            if (!ParseWhole(args[++i], 1, 3600, options.loginTimeoutSecs)) {
                std::fprintf(stderr, "tqnode: --login-timeout takes 1 to 3600 seconds\n");
                return kExitUsage;
            }
        } else if (a == "--baud" && hasValue) {
            if (!ParseWhole(args[++i], 50, 115200, options.door.baud)) {
                std::fprintf(stderr, "tqnode: --baud takes 50 to 115200\n");
                return kExitUsage;
            }
        } else if (a == "--charset" && hasValue) {
            if (!ParseCharset(args[++i], options.terminal.charset)) {
                std::fprintf(stderr, "tqnode: --charset takes auto, cp437 or utf8\n");
                return kExitUsage;
            }
        } else if (a == "--terminal" && hasValue) {
            if (!ParseTerminalKind(args[++i], options.terminal.terminal)) {
                std::fprintf(stderr, "tqnode: --terminal takes auto, bbs or xterm\n");
                return kExitUsage;
            }
        } else if (a == "--dos") {
            options.door.dos = true;
        } else if (a == "--dos-exe" && hasValue) {
            options.door.dosExe = args[++i];
        } else {
            PrintServeUsage();
            return kExitUsage;
        }
    }
    // Tests for empty text, so --bbs "" is refused just like a missing --bbs.
    if (options.listen.empty() || options.bbs.empty()) {
        PrintServeUsage();
        return kExitUsage;
    }
    // Done after the loop, so --dos and --dos-exe may come in either order. Without --dos, neither
    // DOSBox nor the DOS program is looked for.
    if (options.door.dos) {
        options.door.dosbox = FindDosBox();
        if (options.door.dosbox.empty()) {
            std::fprintf(stderr, "tqnode: --dos needs dosbox, and there is none on PATH\n");
            return kExitFailure;
        }
        options.door.dosExe = DefaultDosExePath(options.door.dosExe);
        // Tried before the server starts, so a wrong path ends the command with a message instead
        // of first failing when a caller's door starts.
        if (access(options.door.dosExe.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "tqnode: --dos: the DOS program %s cannot be read (%s); name it with --dos-exe PATH\n",
                         options.door.dosExe.c_str(), std::strerror(errno));
            return kExitFailure;
        }
    }
    return RunServer(std::move(options));
}

}  // namespace tqnode
