/*
 * Hands out node numbers from 1 upwards and takes them back.
 */
#include "tools/tqnode/node_table.h"

namespace tqnode {

int NodeTable::ClaimLowest(int holder) {
    for (int n = 1; n <= nodes_; ++n) {
        if (holders_[n] == 0) {
            holders_[n] = holder;
            return n;
        }
    }
    return 0;
}

void NodeTable::Release(int node, int holder) {
    // A node since claimed by another holder stays held.
    if (node > 0 && node <= kMaxNodes && holders_[node] == holder) holders_[node] = 0;
}

}  // namespace tqnode
