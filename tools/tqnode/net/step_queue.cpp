/*
 * Takes due calls off the front of the queue until the time budget is spent.
 */
#include "tools/tqnode/net/step_queue.h"

namespace tqnode {

size_t StepQueue::TakeSome(Clock::duration budget, const std::function<Clock::time_point()>& now,
                           const std::function<void(int sessionId)>& take) {
    size_t taken = 0;
    Clock::time_point began = now();
    while (!ids_.empty() && (taken == 0 || now() - began < budget)) {
        int id = ids_.front();
        // Removed before `take` runs, since that may add to this queue.
        ids_.pop_front();
        take(id);
        ++taken;
    }
    return taken;
}

}  // namespace tqnode
