// tqnode nodes: the nodes in use, from their locks (nodes_in_use.h).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tools/tqnode/base/dos_path.h"
#include "tools/tqnode/commands/bbs_directory.h"
#include "tools/tqnode/commands/command_line.h"
#include "tools/tqnode/commands/commands.h"
#include "tools/tqnode/dropfiles/records.h"
#include "tools/tqnode/nodes/nodes_in_use.h"

namespace tqnode {

// One list of nodes feeds both forms of output. The two differ in how they write what is not
// known: null in JSON, a dash or "(logging in)" in the table.
int CommandNodes(const std::vector<std::string>& args) {
    std::string bbs;
    bool json = false;
    CommandLine line("nodes", "Lists the nodes in use: node, user, since when, time left (the caller's time at the\n"
                              "start of the door less the time since), whether the door is the Linux or the DOS\n"
                              "build, and where the caller calls from. tqnode console NODE attaches to a Linux node.");
    BbsOption(line, bbs, "the BBS directory (or tqnode door's work directory)");
    line.Switch("--json", json, "one JSON array of objects instead of a table");
    if (auto exit = line.Parse(args)) return *exit;
    const std::string dir = AbsolutePath(bbs);
    // A BBS is its user's and group's alone (0750): anyone else is told so,
    // not shown an empty list.
    if (access((dir + "/locks").c_str(), R_OK | X_OK) != 0 && errno != ENOENT) {
        // A locks directory that does not exist is let through to NodesInUse and is no error;
        // other failures, such as a missing permission, end here with the reason from access.
        std::fprintf(stderr, "tqnode nodes: cannot read %s/locks: %s\n", dir.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    // The clock is read once, so the times left of all nodes are reckoned for the same moment.
    const std::vector<NodeInUse> nodes = NodesInUse(dir, time(nullptr));
    // An unknown door gives an empty string. Both outputs test n.door first, so the empty string
    // itself is not printed.
    auto kind = [](const NodeInUse& n) -> std::string {
        if (!n.door) return "";
        return *n.door == NodeKind::Dos ? "DOS" : "Linux";
    };
    if (json) {
        std::string out = "[";
        for (size_t i = 0; i < nodes.size(); ++i) {
            const NodeInUse& n = nodes[i];
            // The comma goes before every object but the first, which leaves none behind the last,
            // where JSON forbids it. Time left is a plain number of seconds here, not minutes and
            // seconds.
            out += std::string(i ? "," : "") + "\n  {\"node\": " + std::to_string(n.node) + ", \"user\": " +
                   JsonQuote(n.user) + ", \"since\": " + JsonQuote(n.since) + ", \"timeLeftSecs\": " +
                   (n.timeLeftSecs ? std::to_string(*n.timeLeftSecs) : "null") + ", \"door\": " +
                   (n.door ? JsonQuote(kind(n)) : "null") + ", \"program\": " + JsonQuote(n.program) +
                   ", \"peer\": " + (n.peer.empty() ? "null" : JsonQuote(n.peer)) + "}";
        }
        // Without nodes the output is "[]" on one line, still a valid array, so a reader of the
        // JSON needs no special case.
        std::fputs((out + (nodes.empty() ? "]\n" : "\n]\n")).c_str(), stdout);
        return 0;
    }
    if (nodes.empty()) {
        std::printf("no node of %s is in use\n", dir.c_str());
        return 0;
    }
    // The widths here and in the row format below are the same; change them together or the
    // columns drift apart.
    std::printf("%-4s %-30s %-24s %7s %-5s %s\n", "node", "user", "since", "left", "door", "from");
    for (const NodeInUse& n : nodes) {
        char left[24] = "-";
        // Minutes are not carried into hours: 3725 seconds left prints as 62:05. Without a known
        // time the dash set above stays.
        if (n.timeLeftSecs) std::snprintf(left, sizeof left, "%lld:%02lld", *n.timeLeftSecs / 60, *n.timeLeftSecs % 60);
        std::printf("%-4d %-30s %-24s %7s %-5s %s\n", n.node, n.user.empty() ? "(logging in)" : n.user.c_str(),
                    n.since.c_str(), left, n.door ? kind(n).c_str() : "-", n.peer.empty() ? "-" : n.peer.c_str());
    }
    return 0;
}

}  // namespace tqnode
