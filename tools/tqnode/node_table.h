// Which of the server's nodes are held, and by which session. A caller gets
// the lowest free node.
#pragma once

#include <array>

namespace tqnode {

constexpr int kMaxNodes = 255;

class NodeTable {
public:
    explicit NodeTable(int nodes) : nodes_(nodes) {}

    // The lowest free node, now held by `holder` (non-zero); 0 when all are held.
    int ClaimLowest(int holder);

    // Frees `node` if `holder` holds it.
    void Release(int node, int holder);

private:
    int nodes_;
    std::array<int, kMaxNodes + 1> holders_{};  // 0: free
};

}  // namespace tqnode
