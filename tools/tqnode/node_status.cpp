/*
 * Stores one key=value text file per node and turns a directory of them into a list of the nodes
 * whose process is alive. On the way out, a NodeStatus gets its start ticks from /proc, becomes
 * text in FormatNodeStatus and goes to disk in one atomic write. On the way in, ParseNodeStatus
 * rebuilds it and ProcessStillRuns checks it against /proc. The formatter and the parser must
 * agree on the key names, so a change to one needs the same change in the other. No state stays in
 * memory between calls.
 */
#include "tools/tqnode/node_status.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/tqnode/command_line.h"
#include "tools/tqnode/files.h"

namespace tqnode {
namespace {

constexpr const char* kStatusFile = "/status";

// The value of `key=` in the text's lines, or nothing.
std::optional<std::string> ValueOf(const std::string& text, const std::string& key) {
    // The comparison is tied to the start of a line and takes in the '=', so a key that begins
    // another key does not match it. With "pid=7\npidStart=90\n" and the key "pid", the four
    // characters "pid=" match at 0 and the value is the one character before the newline, "7".
    // When a key comes twice, the first line wins.
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, key.size() + 1, key + "=") == 0) return text.substr(at + key.size() + 1, end - at - key.size() - 1);
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::string NodeDirectory(const std::string& bbsDir, int node) { return bbsDir + "/node" + std::to_string(node); }

std::string ConsoleSocketPath(const std::string& bbsDir, int node) { return NodeDirectory(bbsDir, node) + "/console"; }

bool MakeNodeDirectory(const std::string& bbsDir, int node, std::string& error) {
    const std::string dir = NodeDirectory(bbsDir, node);
    // EEXIST counts as success here so that a node's directory can be used again for the next
    // door.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    // mkdir also gives EEXIST when a plain file has that name, so the kind of the entry is checked
    // separately.
    if (!IsDirectory(dir)) {
        error = dir + " is there and is not a directory";
        return false;
    }
    return true;
}

uint64_t ProcessStartTicks(pid_t pid) {
    std::string stat;
    if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", stat)) return 0;
    // The name (field 2) is in parentheses and may hold anything; the
    // fields after the last ')' are plain: state is field 3, starttime 22.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // Skips the ')' and the space after it, which puts `at` on field 3.
    size_t at = close + 2;
    // Each turn passes one space, so the 19 turns from 3 to 21 end on the first digit of field 22.
    for (int field = 3; field < 22 && at < stat.size(); ++field) {
        at = stat.find(' ', at);
        if (at == std::string::npos) return 0;
        ++at;
    }
    return std::strtoull(stat.c_str() + at, nullptr, 10);
}

bool ProcessStillRuns(pid_t pid, uint64_t startTicks) {
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only asks whether the process exists. EPERM means that it
    // does, but belongs to another user.
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    // A start time of 0 means it was not known when the file was written, so the pid alone
    // decides. With a known start time, a failed lookup gives 0, which does not match, and the
    // process counts as gone.
    return startTicks == 0 || ProcessStartTicks(pid) == startTicks;
}

std::string FormatNodeStatus(const NodeStatus& s) {
    return "node=" + std::to_string(s.node) + "\nuser=" + s.user + "\nsince=" + std::to_string(s.since) +
           "\ntimeLeftSecs=" + std::to_string(s.timeLeftSecs) + "\nkind=" + (s.kind == NodeKind::Dos ? "dos" : "linux") +
           "\npid=" + std::to_string(s.pid) + "\npidStart=" + std::to_string(s.pidStartTicks) + "\n";
}

std::optional<NodeStatus> ParseNodeStatus(const std::string& text) {
    NodeStatus s;
    auto node = ValueOf(text, "node"), user = ValueOf(text, "user"), since = ValueOf(text, "since"),
         left = ValueOf(text, "timeLeftSecs"), kind = ValueOf(text, "kind"), pid = ValueOf(text, "pid"),
         start = ValueOf(text, "pidStart");
    long number = 0;
    // Every field is required and checked against its range; the first that fails gives up the
    // whole file, so a caller does not see a half-filled status.
    if (!node || !ParseWholeNumber(*node, 1, 255, number)) return std::nullopt;
    s.node = static_cast<int>(number);
    if (!user) return std::nullopt;
    s.user = *user;
    if (!since || !ParseWholeNumber(*since, 0, 1L << 40, number)) return std::nullopt;
    s.since = static_cast<time_t>(number);
    // Negative values are accepted: the time left may already have run out.
    if (!left || !ParseWholeNumber(*left, INT32_MIN, INT32_MAX, number)) return std::nullopt;
    s.timeLeftSecs = static_cast<int32_t>(number);
    if (!kind || (*kind != "linux" && *kind != "dos")) return std::nullopt;
    s.kind = *kind == "dos" ? NodeKind::Dos : NodeKind::Linux;
    if (!pid || !ParseWholeNumber(*pid, 1, INT32_MAX, number)) return std::nullopt;
    s.pid = static_cast<pid_t>(number);
    // Start ticks are a full uint64_t, more than the long of ParseWholeNumber can hold. The digits
    // are checked first because strtoull alone would also take leading blanks, a sign or trailing
    // text.
    if (!start || start->empty() || start->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    s.pidStartTicks = std::strtoull(start->c_str(), nullptr, 10);
    return s;
}

bool WriteNodeStatus(const std::string& bbsDir, NodeStatus status, std::string& error) {
    if (!MakeNodeDirectory(bbsDir, status.node, error)) return false;
    // Replaces whatever the caller put there; `status` is a copy, so the caller's own struct stays
    // as it was. If the process cannot be looked up, 0 is stored.
    status.pidStartTicks = ProcessStartTicks(status.pid);
    const std::string path = NodeDirectory(bbsDir, status.node) + kStatusFile;
    const std::string text = FormatNodeStatus(status);
    if (!WriteFileAtomically(path, text.data(), text.size())) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void RemoveNodeStatus(const std::string& bbsDir, int node) {
    // The result is ignored, so removing a status that is not there does nothing. The directory
    // itself stays.
    unlink((NodeDirectory(bbsDir, node) + kStatusFile).c_str());
}

std::vector<NodeStatus> NodesInUse(const std::string& bbsDir) {
    std::vector<NodeStatus> nodes;
    DIR* dir = opendir(bbsDir.c_str());
    if (!dir) return nodes;
    while (dirent* e = readdir(dir)) {
        long node = 0;
        // "node12" gives 12, while a name such as "nodes" has no number after the prefix and is
        // passed over.
        if (std::strncmp(e->d_name, "node", 4) != 0 || !ParseWholeNumber(e->d_name + 4, 1, 255, node)) continue;
        std::string text;
        if (!ReadWholeFile(NodeDirectory(bbsDir, static_cast<int>(node)) + kStatusFile, text)) continue;
        auto status = ParseNodeStatus(text);
        // The number inside the file must match the directory's, so a status file copied to
        // another node's directory is not listed.
        if (status && status->node == node && ProcessStillRuns(status->pid, status->pidStartTicks))
            nodes.push_back(*status);
    }
    closedir(dir);
    // readdir returns entries in no set order.
    std::sort(nodes.begin(), nodes.end(), [](const NodeStatus& a, const NodeStatus& b) { return a.node < b.node; });
    return nodes;
}

}  // namespace tqnode
