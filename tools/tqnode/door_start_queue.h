// The doors waiting to start, in the order their callers came through the
// login. Starting a door (the node's files written, a process forked) costs
// the server a millisecond or more; when a couple of hundred callers press
// Enter in the same moment, starting every door at once would leave the
// callers still typing at the prompt without an echo for as long. So the
// server starts doors for a bounded time per turn of its loop and polls in
// between.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

namespace tqnode {

class DoorStartQueue {
public:
    using Clock = std::chrono::steady_clock;

    // A door for the call `sessionId` is due (once per call).
    void Add(int sessionId) { ids_.push_back(sessionId); }
    bool Empty() const { return ids_.empty(); }

    // Takes calls from the front and hands each to `start` until `budget`
    // has passed on `now` since the first (one call at least, however long
    // it takes). The rest wait for the next turn. Returns how many were
    // taken. `start` gets calls that may have ended meanwhile and skips them.
    size_t StartSome(Clock::duration budget, const std::function<Clock::time_point()>& now,
                     const std::function<void(int sessionId)>& start);

private:
    std::deque<int> ids_;
};

}  // namespace tqnode
