// How many accounts callers of one address may make for themselves
// (serve --new-users) in a day: a rolling 24 hours, on a clock the caller
// gives, so the rule is tested without waiting. What it keeps is bounded by
// the accounts made in a day, which the total limit of the user base bounds.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include "tools/tqnode/net/address_limits.h"

namespace tqnode {

class AccountQuota {
public:
    explicit AccountQuota(int perAddress) : perAddress_(perAddress) {}

    // Whether `key` may make one more now.
    bool MayMake(const std::string& key, LimitClock::time_point now);
    // One was made.
    void Made(const std::string& key, LimitClock::time_point now);

    static constexpr auto kWindow = std::chrono::hours(24);

private:
    void Forget(LimitClock::time_point now);

    int perAddress_;
    std::map<std::string, std::deque<LimitClock::time_point>> made_;
};

}  // namespace tqnode
