// tqnode serve: the BBS's telnet front end. Its command line and settings
// file (serve.conf in the BBS directory); the server itself is in
// server.cpp. With --dos the door is the DOS build in DOSBox.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/cp437.h"
#include "tools/tqnode/base/dos_path.h"
#include "tools/tqnode/commands/bbs_directory.h"
#include "tools/tqnode/commands/command_line.h"
#include "tools/tqnode/callers/web_front.h"
#include "tools/tqnode/commands/commands.h"
#include "tools/tqnode/nodes/door_runner.h"
#include "tools/tqnode/nodes/dos_node.h"
#include "tools/tqnode/nodes/node_files.h"
#include "tools/tqnode/net/listener.h"
#include "tools/tqnode/server/server.h"

namespace tqnode {
namespace {

// "a, b,c" as its items, blanks around them dropped (a setting that may
// name several: the settings file gives each option one line).
std::vector<std::string> ListItems(const std::string& value) {
    // "a, b,c" has commas at 1 and 4: the pieces are "a", " b" and "c", and trimming turns the
    // second into "b".
    std::vector<std::string> items;
    size_t at = 0;
    // The test is <= so that the piece behind the last comma counts even when it is empty: "a,"
    // gives "a" and an empty item, and an empty value gives one empty item.
    while (at <= value.size()) {
        size_t comma = value.find(',', at);
        // Without this, npos + 1 would wrap round to 0 and the loop would start again from the
        // front for ever.
        if (comma == std::string::npos) comma = value.size();
        std::string item = value.substr(at, comma - at);
        size_t from = item.find_first_not_of(" \t"), to = item.find_last_not_of(" \t");
        // A blank piece is kept as an empty item, not skipped, so that the option's own check gets
        // to see it. For --web-origin, a stray comma is refused that way.
        items.push_back(from == std::string::npos ? std::string() : item.substr(from, to - from + 1));
        at = comma + 1;
    }
    return items;
}

// serve's options, declared once: for the command line, the settings file
// and the file `tqnode init` starts a BBS with.
struct ServeCommandLine {
    // Declared before line, so it exists before any option is bound to it. The options write
    // straight into these fields while the line is parsed.
    ServeOptions options;
    // The switch is worded the other way round from the setting it controls; CommandServe turns it
    // into options.login.guest after parsing.
    bool noGuest = false;
    bool printConfig = false;
    CommandLine line{"serve",
                     "Answers telnet callers (and SSH callers and browsers): each types a name (Enter alone:\n"
                     "the guest) and a user's password, then gets the lowest free node, is greeted (a key\n"
                     "goes on) and runs the door on it. SIGTERM, SIGINT or SIGHUP stops the server.\n"
                     "Every option but --bbs may also be set in DIR/" + std::string(kServeSettingsFile) +
                         " (name = value, the name without its\n"
                         "dashes); the command line wins. --print-config shows what is in force."};

    // The order matters: defaults that are worked out here are put into options first, then the
    // options are declared with those values. An option added here appears on the command line, in
    // the settings file and in the template that init writes.
    ServeCommandLine() {
        // A variable that is set but empty counts as not set, and the root becomes "/".
        const char* drive = getenv("HOSTPC_DRIVE_C");
        options.door.driveRoot = drive && *drive ? drive : "/";
        options.listen = ":2323";
        // Taken from the command line alone, because the settings file is found through it: a
        // --bbs line in serve.conf could only be read after the directory was already known.
        BbsOption(line, options.bbs, "the BBS directory (CONFIG.1, users.db, logs, serve.conf)").CommandLineOnly();
        // The address is split only to see that it is well formed. Host and port are thrown away
        // and the text is kept whole, and a refused value leaves the earlier one in place.
        line.Custom("--listen", "ADDR:PORT", options.listen,
                    "where callers call: :PORT is every address (IPv4 and IPv6); port 0 lets the system pick one",
                    [this](const std::string& value, std::string& problem) {
                        std::string host, port;
                        if (!SplitListenAddress(value, host, port, problem)) return false;
                        options.listen = value;
                        return true;
                    });
        line.Number("--nodes", "N", 1, kMaxNodes, options.nodes, "how many nodes callers may take");
        // The words in Default are for the reader. The path itself stays empty when not given, and
        // FindDoors or --print-config works it out through DefaultDoorPath.
        line.Text("--door", "PATH", options.door.door, "the Linux door program")
            .Default("$TQSTATS, else tqstats beside tqnode");
        line.Switch("--dos", options.door.dos, "run the DOS door (TQSTATS.EXE) in DOSBox instead");
        line.Text("--dos-exe", "PATH", options.door.dosExe, "the DOS door for --dos").Default(kDosExePlaces);
        // ParseCharset writes its result into options itself, so there is nothing to assign on
        // success.
        line.Custom("--charset", "auto|cp437|utf8", "auto", "what the caller's terminal is sent: auto by its terminal type",
                    [this](const std::string& value, std::string& problem) {
                        if (ParseCharset(value, options.terminal.charset)) return true;
                        problem = "takes auto, cp437 or utf8";
                        return false;
                    });
        line.Custom("--terminal", "auto|bbs|xterm", "auto",
                    "the caller's terminal: a BBS terminal (bytes as the door sends them) or an xterm; auto by its terminal type",
                    [this](const std::string& value, std::string& problem) {
                        if (ParseTerminalKind(value, options.terminal.terminal)) return true;
                        problem = "takes auto, bbs or xterm";
                        return false;
                    });
        // options.web left empty means that no page was asked for; CommandServe relies on this
        // when it checks the certificate options.
        line.Custom("--web", "ADDR:PORT", "", "where browsers call: the page with a terminal, and its WebSocket",
                    [this](const std::string& value, std::string& problem) {
                        std::string host, port;
                        if (!SplitListenAddress(value, host, port, problem)) return false;
                        options.web = value;
                        return true;
                    });
        line.Text("--web-root", "DIR", options.webRoot, "the page's files for --web")
            .Default("web/ beside tqnode, else share/tqnode/web beside its bin/");
        // That the certificate and the key come as a pair cannot be checked here, since either may
        // still follow, or come from the settings file. CommandServe does it after Parse.
        line.Text("--web-tls-cert", "FILE", options.webTlsCert,
                  "with --web-tls-key: serve the page and its WebSocket over HTTPS and WSS only (PEM, the chain; "
                  "a relative path is in the BBS directory)");
        line.Text("--web-tls-key", "FILE", options.webTlsKey,
                  "the certificate's private key (PEM); both are read again when they change");
        // Values add up: each use of the option appends to webOrigins rather than replacing it.
        // Only the scheme in front is checked, so a bare host name is refused and the rest of the
        // text is taken as given.
        line.Custom("--web-origin", "ORIGIN", "",
                    "origins (https://bbs.example.org) besides the page's own whose pages may open the WebSocket; a list with commas, "
                    "or the option again",
                    [this](const std::string& value, std::string& problem) {
                        for (const std::string& origin : ListItems(value)) {
                            if (origin.rfind("http://", 0) != 0 && origin.rfind("https://", 0) != 0) {
                                problem = "takes an origin such as https://bbs.example.org";
                                return false;
                            }
                            options.webOrigins.push_back(origin);
                        }
                        return true;
                    });
        line.Custom("--ssh", "ADDR:PORT", "", "where SSH callers call (the host key is made in DIR on the first start)",
                    [this](const std::string& value, std::string& problem) {
                        std::string host, port;
                        if (!SplitListenAddress(value, host, port, problem)) return false;
                        options.ssh = value;
                        return true;
                    });
        line.Text("--ssh-prompt-user", "NAME", options.sshPromptUser,
                  "the SSH user name that needs no password and gets the name prompt (the guest, new users)");
        // Adds to the list like --web-origin. Each item gets a fresh AddressNetwork, so nothing of
        // one item carries over to the next, and the first that does not parse refuses the whole
        // option.
        line.Custom("--trusted-proxy", "ADDR[/BITS]", "",
                    "proxies whose PROXY header (telnet, SSH) or X-Forwarded-For (web) tells the caller's address; "
                    "a list with commas, or the option again",
                    [this](const std::string& value, std::string& problem) {
                        for (const std::string& item : ListItems(value)) {
                            AddressNetwork network;
                            if (!ParseNetwork(item, network, problem)) return false;
                            options.trustedProxies.Add(network);
                        }
                        return true;
                    });
        // The range starts at 0 here, which turns bans off, while the window and the ban time
        // below start at 1.
        line.Number("--ban-after", "N", 0, 1000, options.banAfter,
                    "wrong logins from one address that bring a temporary ban (0: no bans)");
        line.Number("--ban-window", "SECS", 1, 86400, options.banWindowSecs, "...each within this long of the one before");
        // The upper limit is thirty days, 2592000 seconds.
        line.Number("--ban-time", "SECS", 1, 30 * 86400, options.banTimeSecs, "how long a banned address is refused");
        // The length is that of the code page 437 form, where a character is one byte: an e with
        // an accent counts once, although it has two bytes in UTF-8. The name is then stored as it
        // was given, not converted.
        line.Custom("--bbs-name", "NAME", "", "the BBS's name, in its greeting and farewell",
                    [this](const std::string& value, std::string& problem) {
                        auto cp437 = hostpc::Utf8ToCp437(value);
                        bool control = false;
                        // The bytes must be compared unsigned. In UTF-8 every byte of a character
                        // beyond ASCII is 0x80 or higher; as signed char these would be negative,
                        // fall below 0x20 and pass for control characters.
                        for (unsigned char c : value) control = control || c < 0x20 || c == 0x7F;
                        if (!cp437 || cp437->size() > 60 || control) {
                            problem = "takes at most 60 characters of code page 437, no control characters";
                            return false;
                        }
                        options.bbsName = value;
                        return true;
                    });
        line.Text("--welcome", "FILE", options.welcomeFile,
                  "shown before the name prompt, with @X colour codes (a relative path is in the BBS directory)");
        line.Text("--goodbye", "FILE", options.goodbyeFile, "shown after the door, before the caller is hung up (as --welcome)");
        // 0 is allowed and means no wait, unlike the login timeouts below, which are at least one
        // second.
        line.Number("--key-wait", "SECS", 0, 600, options.keyWaitSecs,
                    "the server's last words before the door wait this long for a key (0: not at all)");
        line.Number("--login-timeout", "SECS", 1, 3600, options.loginTimeoutSecs, "how long a caller may take to log in");
        line.Number("--first-key-timeout", "SECS", 1, 3600, options.firstKeyTimeoutSecs,
                    "how long a caller may sit at the first prompt without typing anything");
        line.Switch("--no-guest", noGuest, "no guest: every caller logs in as a user with a password");
        line.Text("--guest-name", "NAME", options.login.guestName,
                  "a name that comes in as the guest, beside Enter alone (\"\": Enter alone only)");
        line.Switch("--new-users", options.login.newUsers, "a caller with a name no user has may make an account");
        line.Number("--new-users-per-address", "N", 0, 1000, options.newUsersPerAddress,
                    "--new-users: accounts callers of one address may make in a day");
        line.Number("--max-users", "N", 1, 100000000, options.maxUsers,
                    "--new-users: no new account once the user base holds this many users");
        // The limits that count nodes share kMaxNodes with --nodes as their upper end, so a change
        // of that constant moves them together.
        line.Number("--nodes-per-user", "N", 1, kMaxNodes, options.nodesPerUser,
                    "how many nodes one user may be on at once (the guest: any number)");
        line.Number("--max-logins", "N", 1, 4096, options.maxLogins,
                    "connections not yet logged in, in all (telnet, SSH and browser callers each)");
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
        // Kept out of the settings file, where it would make every start of serve print and end.
        line.Switch("--print-config", printConfig, "print the settings in force and where each comes from, and end")
            .CommandLineOnly();
        // A function rather than a path, because options.bbs has no value yet while the options
        // are being declared. It gives an empty path as long as no BBS directory is known.
        line.SettingsFile([this] { return options.bbs.empty() ? std::string() : SettingsPath(options.bbs); });
    }
    // Copying is ruled out because line holds references to the fields of this object and its
    // lambdas hold this: a copy's options would go on writing into the original.
    ServeCommandLine(const ServeCommandLine&) = delete;
    ServeCommandLine& operator=(const ServeCommandLine&) = delete;
};

// The door programs, found now rather than at the first caller; false
// with the message said when one cannot be run.
bool FindDoors(ServeOptions& options) {
    if (!options.door.dos) {
        // The path that was found replaces the one given, so the server later starts the same file
        // that is checked here.
        options.door.door = DefaultDoorPath(options.door.door);
        struct stat st {};
        // A directory passes stat without an error and fails only at S_ISREG, which sets no errno.
        // Clearing it first keeps an old value out of the message, which then says "not a file".
        errno = 0;
        if (stat(options.door.door.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            access(options.door.door.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "tqnode: the door %s cannot be run (%s); name it with --door PATH\n",
                         options.door.door.c_str(), errno ? std::strerror(errno) : "not a file");
            return false;
        }
        return true;
    }
    // Reached with --dos only, where the Linux door is neither looked up nor required.
    std::string error;
    if (!FindDosDoor(options.door.dosExe, options.door.dosbox, options.door.dosExe, error)) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return false;
    }
    return true;
}

}  // namespace

// The one place that joins the directory and the file name. The directory is made absolute first,
// so the result does not depend on the working directory later on.
std::string SettingsPath(const std::string& bbs) { return AbsolutePath(bbs) + "/" + kServeSettingsFile; }

// Builds serve's options only to read their declarations; nothing is parsed, so no BBS directory
// is known and no existing serve.conf plays a part.
std::string ServeSettingsTemplate() {
    ServeCommandLine serve;
    return serve.line.SettingsTemplate(
        "# tqnode serve's settings for this BBS: one \"name = value\" a line, the names those of\n"
        "# `tqnode serve --help` without their dashes (switches take yes or no). An option given\n"
        "# on the command line wins over its line here; a line commented out keeps the default.\n"
        "# `tqnode serve --bbs DIR --print-config` shows what is in force and where it comes from.\n"
        "# Only the file's owner may be able to write it (and its directory), or serve refuses it.\n");
}

// Goes from cheap checks to costly ones: the command line, the options that depend on each other,
// the door, the nodes' configurations, then the server. A failed step returns before the server
// starts.
int CommandServe(const std::vector<std::string>& args) {
    ServeCommandLine serve;
    // Both names refer into serve, which therefore has to stay alive to the end of this function.
    ServeOptions& options = serve.options;
    CommandLine& line = serve.line;
    if (auto exit = line.Parse(args)) return *exit;
    // Done after Parse, because the switch may come from the command line or from serve.conf.
    options.login.guest = !serve.noGuest;
    // True when exactly one of the two is empty; both given or both left out pass.
    if (options.webTlsCert.empty() != options.webTlsKey.empty())
        return line.Refuse("--web-tls-cert and --web-tls-key go together: the certificate and its key");
    // Past the check above, both are set or both are empty, so looking at the certificate is
    // enough.
    if (!options.webTlsCert.empty() && options.web.empty())
        return line.Refuse("--web-tls-cert is for the page: give --web ADDR:PORT too");
    // Parse has already merged the two sources, so a door line in serve.conf clashes with --dos on
    // the command line as well. The test has to come before FindDoors, which fills in a door path
    // even when none was given.
    if (options.door.dos && !options.door.door.empty())
        return line.Refuse("--door and --dos do not go together: --door names the Linux door, --dos runs the DOS one");
    // Placed after the checks of the options but before those of the files, so the settings can be
    // printed on a machine where the door or a node's configuration is still missing.
    if (serve.printConfig) {
        // What serve would run, whether or not it is there: the sysop sees where it looks.
        line.ShowInForce("--bbs", AbsolutePath(options.bbs));
        // Just one of the two doors is shown with its resolved path, the one that would run. The
        // resolved paths go to the listing alone; options is left as it was.
        if (options.door.dos) line.ShowInForce("--dos-exe", DefaultDosExePath(options.door.dosExe));
        else line.ShowInForce("--door", DefaultDoorPath(options.door.door));
        line.ShowInForce("--web-root", DefaultWebRoot(options.webRoot));
        line.ShowInForce("--drive-c", options.door.driveRoot);
        std::printf("# tqnode serve --bbs %s: the settings in force\n%s", AbsolutePath(options.bbs).c_str(),
                    line.SettingsText().c_str());
        return 0;
    }
    if (!FindDoors(options)) return kExitFailure;
    // Each node's configuration as the door would find it: one it cannot use
    // is named now, not told to every caller as a node out of order.
    for (int node = 1; node <= options.nodes; ++node) {
        std::string error;
        // With --nodes 4, nodes 1 to 4 are checked in turn, and the first that fails ends serve
        // with its number and reason. The drive root is passed along because the configuration is
        // judged as the door would see it.
        if (!CheckNodeConfig(AbsolutePath(options.bbs), node, options.door.driveRoot, error)) {
            std::fprintf(stderr, "tqnode: node %d cannot be served: %s\n", node, error.c_str());
            return kExitFailure;
        }
    }
    // The options are moved out, so neither options nor line may be used after this call. What
    // RunServer returns becomes the exit code.
    return RunServer(std::move(options));
}

}  // namespace tqnode
