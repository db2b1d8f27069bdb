/*
 * Works out the wait from a row and a time handed in, so only WallClockMs reads a clock.
 * AccountWait drops a quiet row through CurrentRow and adds AccountSlowDown to its last failure.
 */
#include "tools/tqnode/accounts/account_slowdown.h"

#include <algorithm>

namespace tqnode {

using std::chrono::milliseconds;

milliseconds AccountSlowDown(int failedInRow) {
    if (failedInRow < kFreeFailuresInRow) return milliseconds(0);
    int doublings = failedInRow - kFreeFailuresInRow;
    milliseconds longest = kLongestAccountSlowDown;
    // Checked before the shift, which stays far from overflow. Five failures give two doublings,
    // 1000 << 2, so 4 s.
    if (doublings >= 30) return longest;
    return std::min(longest, milliseconds(1000LL << doublings));
}

AccountRow CurrentRow(const AccountRow& row, int64_t nowMs) {
    if (row.failedInRow == 0 || nowMs - row.lastFailedAtMs >= milliseconds(kAccountRowForgotten).count())
        return AccountRow{};
    return row;
}

AccountRow RowAfterFailure(const AccountRow& row, int64_t nowMs) {
    AccountRow current = CurrentRow(row, nowMs);
    if (current.failedInRow < INT32_MAX) ++current.failedInRow;
    // The time never moves back, even when the clock does.
    current.lastFailedAtMs = std::max(current.lastFailedAtMs, nowMs);
    return current;
}

milliseconds AccountWait(const AccountRow& row, int64_t nowMs) {
    AccountRow current = CurrentRow(row, nowMs);
    int64_t due = current.lastFailedAtMs + AccountSlowDown(current.failedInRow).count();
    return milliseconds(std::max<int64_t>(0, due - nowMs));
}

int64_t WallClockMs() {
    return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace tqnode
