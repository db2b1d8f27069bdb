// The records of calls that the user base could not store when they ended
// (a full disk, a base held locked past the wait). The drop file the door
// wrote back holds the truth of such a call, so it is kept, as a file of
// its own in DIR/unsaved (written anew, or, when the disk has no room even
// for that, the node's drop file itself moved there), and stored later:
// when the user logs in again, when the base can be written again (the
// server tries every little while), or at the server's next start. Kept
// records go in the order the calls ended; one whose account has gone
// (deleted, or renamed: it is named by id and name, as the call was) is
// dropped, and a newer record of the same user stored makes the older ones
// out of date.
//
// Only the thread that writes the user base uses this.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "kit/lifecycle/door_info.h"
#include "tools/tqnode/accounts/user_base.h"

namespace tqnode {

class UnsavedRecords {
public:
    struct Call {
        int64_t userId = 0;
        std::string userName;  // UTF-8, as the user base had it when the call began
        int node = 0;
        time_t endedAt = 0;
        DoorInfo record;
        std::string path;  // where it is kept; empty: in memory alone
    };

    // `dir`: DIR/unsaved.
    void SetDirectory(const std::string& dir) { dir_ = dir; }

    // Takes up the records a server before this one kept. Each file that
    // cannot be read is told in `problems` and left where it is.
    void Load(std::vector<std::string>& problems);

    // Keeps the record of a call whose store failed; `dropFilePath`, the
    // node's drop file that holds it, is moved when no copy can be written.
    // Returns where it is kept (empty: in memory alone; it goes with the
    // server).
    std::string Keep(Call call, const std::string& dropFilePath);

    bool Empty() const { return calls_.empty(); }
    size_t Size() const { return calls_.size(); }
    bool HasFor(int64_t userId) const;

    // Stores the kept records in `base`, in order; those of `userId` alone
    // unless it is 0. `done` gets each one dropped (stored, or its account
    // gone) with its outcome. False, with `error`, at the first the base
    // could not store; it and the rest stay.
    struct Dropped {
        Call call;
        enum class Why { Stored, AccountGone, OutOfDate } why;
    };
    bool Store(UserBase& base, int64_t userId, std::vector<Dropped>& done, std::string& error);

    // A newer record of `userId` has been stored: the kept ones are out of
    // date and go (into `done`).
    void Supersede(int64_t userId, std::vector<Dropped>& done);

private:
    void Drop(size_t index, Dropped::Why why, std::vector<Dropped>& done);

    std::string dir_;
    std::vector<Call> calls_;  // in the order the calls ended
    unsigned sequence_ = 0;
};

}  // namespace tqnode
