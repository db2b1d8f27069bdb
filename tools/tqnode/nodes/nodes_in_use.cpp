/*
 * Reports who is on which node by reading the directory's lock files, and writes the door facts
 * that such a report needs. AddDoorFacts and NodesInUse share the three keys below, so writer and
 * reader have to change together. A lock counts only while it is held, so text left by an earlier
 * holder never shows up as a node in use. The rest builds the path of a node's own directory and
 * makes that directory.
 */
#include "tools/tqnode/nodes/nodes_in_use.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/tqnode/base/numbers.h"
#include "tools/tqnode/base/files.h"

namespace tqnode {
namespace {

constexpr const char* kDoorKey = "door";               // linux or dos
constexpr const char* kTimeLeftKey = "timeLeftSecs";   // the caller's time left when the door started
constexpr const char* kDoorStartKey = "doorStart";     // when it started, seconds since the epoch

// A fact that is missing, malformed or out of range comes back as nullopt, so bad text in a lock
// file costs one field and not the whole listing.
std::optional<long> NumberFact(const LockStatus& status, const char* key, long minimum, long maximum) {
    const std::string* text = status.Find(key);
    long value = 0;
    if (!text || !ParseWholeNumber(*text, minimum, maximum, value)) return std::nullopt;
    return value;
}

}  // namespace

void AddDoorFacts(LockFacts& facts, NodeKind kind, int32_t timeLeftSecs, time_t start) {
    facts.push_back({kDoorKey, kind == NodeKind::Dos ? "dos" : "linux"});
    facts.push_back({kTimeLeftKey, std::to_string(timeLeftSecs)});
    facts.push_back({kDoorStartKey, std::to_string(static_cast<long long>(start))});
}

std::vector<NodeInUse> NodesInUse(const std::string& bbsDir, time_t now) {
    std::vector<NodeInUse> nodes;
    DIR* dir = opendir((bbsDir + "/locks").c_str());
    if (!dir) return nodes;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        long node = 0;
        // The shortest match is "node1.lock", 10 characters. For "node12.lock", 11 characters, the
        // number is the 11 - 9 = 2 characters from index 4: "12".
        if (name.size() < 10 || name.compare(0, 4, "node") != 0 || name.compare(name.size() - 5, 5, ".lock") != 0 ||
            !ParseWholeNumber(name.substr(4, name.size() - 9), 1, 255, node))
            continue;
        LockStatus status;
        std::string error;
        // A lock that cannot be read is passed over like a free one, and its message is dropped.
        if (!ProbeLock(NodeLockPath(bbsDir, static_cast<int>(node)), status, error) || !status.held) continue;
        NodeInUse n;
        n.node = static_cast<int>(node);
        if (const std::string* user = status.Find("user")) n.user = *user;
        if (const std::string* since = status.Find("since")) n.since = *since;
        if (const std::string* program = status.Find("program")) n.program = *program;
        if (const std::string* peer = status.Find("peer")) n.peer = *peer;
        if (const std::string* kind = status.Find(kDoorKey)) {
            if (*kind == "linux") n.door = NodeKind::Linux;
            if (*kind == "dos") n.door = NodeKind::Dos;
        }
        auto left = NumberFact(status, kTimeLeftKey, INT32_MIN, INT32_MAX);
        auto start = NumberFact(status, kDoorStartKey, 0, 1L << 40);
        // Needs both facts. With 600 seconds left at the start, 90 seconds later gives 510, and
        // 700 seconds later gives 0 rather than -100.
        if (left && start) n.timeLeftSecs = std::max(0LL, static_cast<long long>(*left) - (now - *start));
        nodes.push_back(n);
    }
    closedir(dir);
    // readdir promises no order, so the lowest-first order is made here.
    std::sort(nodes.begin(), nodes.end(), [](const NodeInUse& a, const NodeInUse& b) { return a.node < b.node; });
    return nodes;
}

std::string NodeDirectory(const std::string& bbsDir, int node) { return bbsDir + "/node" + std::to_string(node); }

std::string ConsoleSocketPath(const std::string& bbsDir, int node) { return NodeDirectory(bbsDir, node) + "/console"; }

bool MakeNodeDirectory(const std::string& bbsDir, int node, std::string& error) {
    const std::string dir = NodeDirectory(bbsDir, node);
    // A directory from an earlier call is normal, so EEXIST passes; the check below then decides
    // whether what stands there may be used.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    // Someone else's directory (or a symlink to one) in its place would get
    // the console socket, and could put its own there for the sysop.
    return IsOwnDirectory(dir, error);
}

}  // namespace tqnode
