/*
 * Hands out nodes by pairing a holder id in memory with the node's lock file, so a node goes out
 * only when both this process and the kernel's lock agree that it is free. The directory has to be
 * set before the first claim, as the lock paths are built from it. Later calls name node and
 * holder together, and a pair that doesn't match changes nothing.
 */
#include "tools/tqnode/nodes/node_table.h"

#include <cstdio>

namespace tqnode {

int NodeTable::ClaimLowest(int holder, const LockFacts& facts, const Problem& problem) {
    for (int n = 1; n <= nodes_; ++n) {
        Slot& slot = slots_[n];
        // Checked before TryClaim, which first releases what its object holds: trying a slot in
        // use would drop a caller's own lock.
        if (slot.holder != 0) continue;
        std::string error;
        LockFile::Claim claim = slot.lock.TryClaim(NodeLockPath(bbsDir_, n), error);
        if (claim == LockFile::Claim::Failed) std::fprintf(stderr, "tqnode: node %d: %s\n", n, error.c_str());
        if (claim != LockFile::Claim::Claimed) continue;
        if (problem) {
            std::string why = problem(n);
            if (why != slot.problem) {
                if (!why.empty()) std::fprintf(stderr, "tqnode: node %d is out of order: %s\n", n, why.c_str());
                else std::fprintf(stderr, "tqnode: node %d is in order again\n", n);
                slot.problem = why;
            }
            if (!why.empty()) {
                // The problem is asked about with the lock held, so a refused node must be
                // unlocked here or it would look in use to others.
                slot.lock.Release();
                continue;
            }
        }
        slot.holder = holder;
        if (!slot.lock.Describe(facts, error)) std::fprintf(stderr, "tqnode: node %d: %s\n", n, error.c_str());
        return n;
    }
    return 0;
}

void NodeTable::Release(int node, int holder) {
    // A session without a node passes 0; slot 0 exists with holder 0, so the range check has to
    // turn it away.
    if (node <= 0 || node > kMaxNodes || slots_[node].holder != holder) return;
    slots_[node].holder = 0;
    slots_[node].lock.Release();
}

int NodeTable::LockFd(int node, int holder) const {
    if (node <= 0 || node > kMaxNodes || slots_[node].holder != holder) return -1;
    return slots_[node].lock.Fd();
}

void NodeTable::Describe(int node, int holder, const LockFacts& facts) {
    if (node <= 0 || node > kMaxNodes || slots_[node].holder != holder) return;
    std::string error;
    if (!slots_[node].lock.Describe(facts, error)) std::fprintf(stderr, "tqnode: node %d: %s\n", node, error.c_str());
}

}  // namespace tqnode
