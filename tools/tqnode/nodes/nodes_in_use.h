// The nodes in use of a BBS directory (or of tqnode door's work directory), as
// their locks tell it (node_lock.h): a node is in use while someone holds
// its lock, and the holder's facts say who is on it. When a door starts, the
// facts gain the door's kind and the caller's time left then, for
// `tqnode nodes`.
//
// A Linux door also offers its console (HOSTPC_CONSOLE) in the node's own
// directory, DIR/node<n>/ (mode 0700, the owner's alone): DIR/node<n>/console.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tools/tqnode/nodes/node_lock.h"

namespace tqnode {

enum class NodeKind { Linux, Dos };

struct NodeInUse {
    int node = 0;
    std::string user;     // UTF-8; empty while the caller logs in
    std::string since;    // as the holder wrote it
    std::optional<long long> timeLeftSecs;  // now: the time left at the door's start less the time since
    std::optional<NodeKind> door;           // none before the door has started
    std::string program;  // "tqnode serve", "tqnode door"
    std::string peer;     // where the caller calls from (ADDR:PORT); empty when the holder did not say
};

// The facts a node's lock gets when its door starts.
void AddDoorFacts(LockFacts& facts, NodeKind kind, int32_t timeLeftSecs, time_t start);

// The nodes whose lock is held, lowest first, with the time left as of `now`.
std::vector<NodeInUse> NodesInUse(const std::string& bbsDir, time_t now);

std::string NodeDirectory(const std::string& bbsDir, int node);
std::string ConsoleSocketPath(const std::string& bbsDir, int node);
// Makes the node's directory (0700) when missing. False with a message,
// also when it is not the server's own (IsOwnDirectory): a symlink, another
// user's, or writable by others.
bool MakeNodeDirectory(const std::string& bbsDir, int node, std::string& error);

}  // namespace tqnode
