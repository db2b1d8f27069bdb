/*
 * Keeps the times of accounts made under each key, oldest first. MayMake drops those 24 hours old
 * or more, then compares the count with the limit; it records nothing, so Made must follow each
 * account made.
 */
#include "tools/tqnode/net/account_quota.h"

namespace tqnode {

void AccountQuota::Forget(LimitClock::time_point now) {
    for (auto it = made_.begin(); it != made_.end();) {
        auto& times = it->second;
        while (!times.empty() && now - times.front() >= kWindow) times.pop_front();
        it = times.empty() ? made_.erase(it) : std::next(it);
    }
}

bool AccountQuota::MayMake(const std::string& key, LimitClock::time_point now) {
    if (perAddress_ <= 0) return false;
    Forget(now);
    auto it = made_.find(key);
    return it == made_.end() || static_cast<int>(it->second.size()) < perAddress_;
}

void AccountQuota::Made(const std::string& key, LimitClock::time_point now) { made_[key].push_back(now); }

}  // namespace tqnode
