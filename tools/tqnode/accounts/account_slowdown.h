// The slow-down of one account that keeps getting wrong passwords, from
// wherever they come (the slow-down of one address is net/address_limits).
// It delays the answers, never refuses them: a check for the account waits
// until a while after its last wrong password, whoever types it, and then
// runs as any other, so the owner still gets in with the right password
// however hard others guess, only later. The wait grows with the wrong
// passwords in a row and stays bounded, and the row is forgotten after a
// quiet spell or ended by a good login.
//
// The row lives in the user base (passwords.failedInRow, lastFailedAtMs), so
// that `tqnode user show` tells it and a restarted server keeps it.
#pragma once

#include <chrono>
#include <cstdint>

namespace tqnode {

constexpr int kFreeFailuresInRow = 3;  // wrong passwords in a row answered at once
constexpr auto kLongestAccountSlowDown = std::chrono::seconds(30);
constexpr auto kAccountRowForgotten = std::chrono::minutes(15);  // a row this quiet starts again

struct AccountRow {
    int failedInRow = 0;       // wrong passwords in a row for the account
    int64_t lastFailedAtMs = 0;  // the last of them, milliseconds of the real clock (Unix time)
};

// How long after its last wrong password an account's next check waits:
// nothing for the first few, then 1 s, 2 s, 4 s ... up to the longest.
std::chrono::milliseconds AccountSlowDown(int failedInRow);

// The row as it stands at `nowMs`: a quiet one is forgotten.
AccountRow CurrentRow(const AccountRow& row, int64_t nowMs);

// The row after one more wrong password at `nowMs`.
AccountRow RowAfterFailure(const AccountRow& row, int64_t nowMs);

// How long from `nowMs` a check for the account must wait (zero: none).
std::chrono::milliseconds AccountWait(const AccountRow& row, int64_t nowMs);

// The real clock in milliseconds (Unix time).
int64_t WallClockMs();

}  // namespace tqnode
