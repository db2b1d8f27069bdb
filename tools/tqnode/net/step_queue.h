// The calls with a costly step due, in the order they came to it: the
// login that gives a caller its node and counts the call (the user base, the
// node's lock), then the door's start (the node's files written, a process
// forked). Each costs the server a millisecond or more; when a couple of
// hundred callers press Enter in the same moment, taking every step at once
// would leave the callers still typing at the prompt without an echo for as
// long. So the server takes steps for a bounded time per turn of its loop
// and looks after everyone in between.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

namespace tqnode {

class StepQueue {
public:
    using Clock = std::chrono::steady_clock;

    // A step for the call `sessionId` is due (once per step).
    void Add(int sessionId) { ids_.push_back(sessionId); }
    bool Empty() const { return ids_.empty(); }

    // Takes calls from the front and hands each to `take` until `budget`
    // has passed on `now` since the first (one call at least, however long
    // it takes). The rest wait for the next turn; a call that `take` queues
    // again goes to the back. Returns how many were taken. `take` gets calls
    // that may have ended meanwhile and skips them.
    size_t TakeSome(Clock::duration budget, const std::function<Clock::time_point()>& now,
                    const std::function<void(int sessionId)>& take);

private:
    std::deque<int> ids_;
};

}  // namespace tqnode
