// The nodes this server hands out, each held through its lock file
// (node_lock.h) while a caller has it, so no other server, door run or
// orphaned door of a server that died shares it. A caller gets the lowest
// free node.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "tools/tqnode/nodes/node_lock.h"

namespace tqnode {

constexpr int kMaxNodes = 255;

class NodeTable {
public:
    NodeTable(int nodes) : nodes_(nodes) {}

    void SetDirectory(const std::string& bbsDir) { bbsDir_ = bbsDir; }

    // Why a node cannot be handed out now; empty when it can.
    using Problem = std::function<std::string(int node)>;

    // The lowest node whose lock could be taken and that has no `problem`,
    // now held by `holder` (non-zero) and described by `facts`; 0 when none
    // is free. A lock that cannot be made, or a problem, is reported on
    // standard error (a problem once, until it changes) and that node
    // skipped.
    int ClaimLowest(int holder, const LockFacts& facts, const Problem& problem = {});

    // Frees `node` if `holder` holds it.
    void Release(int node, int holder);

    // The node's lock descriptor, for a door that keeps the node while it
    // runs; -1 when `holder` does not hold it.
    int LockFd(int node, int holder) const;

    // Replaces what the node's lock says about its holder.
    void Describe(int node, int holder, const LockFacts& facts);

private:
    struct Slot {
        int holder = 0;  // 0: free
        LockFile lock;
        std::string problem;  // the last one reported
    };
    int nodes_;
    std::string bbsDir_;
    std::array<Slot, kMaxNodes + 1> slots_{};
};

}  // namespace tqnode
