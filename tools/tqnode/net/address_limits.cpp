/*
 * Turns a numeric address into the key that limits count by, and keeps a row of failures per key
 * that sets how long the next attempt waits. A caller asks Reserve for the time of its answer,
 * then reports the outcome through Failed or Succeeded. Reserve creates no entry, so an address
 * without failures costs no memory; Failed alone adds one, after Forget has made room.
 */
#include "tools/tqnode/net/address_limits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tqnode {

std::string AddressKey(const std::string& numericHost) {
    std::string host = numericHost;
    size_t percent = host.find('%');  // a link-local address's interface
    if (percent != std::string::npos) host.resize(percent);
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
            return text;
        }
        // Clears the host half, so 2001:db8::1 and 2001:db8::2 both give "2001:db8::/64".
        std::memset(v6.s6_addr + 8, 0, 8);
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &v6, text, sizeof text);
        return std::string(text) + "/64";
    }
    return host;
}

// With the default rules, failures 0 to 2 give no delay, 3 gives 1 s, 4 gives 2 s, 8 gives 32 s,
// and 9 reaches 64 s, cut to 60 s. Doubling stops at the ceiling, so a huge count cannot overflow
// the delay.
std::chrono::milliseconds FailureThrottle::DelayAfter(int failures) const {
    if (failures < rules_.freeFailures) return std::chrono::milliseconds(0);
    std::chrono::milliseconds delay = rules_.firstDelay;
    for (int i = rules_.freeFailures; i < failures && delay < rules_.maxDelay; ++i) delay *= 2;
    return std::min(delay, rules_.maxDelay);
}

void FailureThrottle::Forget(LimitClock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second.lastSeen >= rules_.forgetAfter && it->second.nextAllowed <= now) it = entries_.erase(it);
        else ++it;
    }
    // Stops one below the limit, since Failed inserts an entry right after.
    while (entries_.size() >= rules_.maxAddresses) {
        auto quietest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.lastSeen < b.second.lastSeen;
        });
        entries_.erase(quietest);
    }
}

LimitClock::time_point FailureThrottle::Reserve(const std::string& key, LimitClock::time_point now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return now;  // no failures: nothing to wait for
    Entry& e = it->second;
    LimitClock::time_point at = std::max(now, e.nextAllowed);
    // Moved on before the outcome is known, so attempts made at the same moment get successive
    // times.
    e.nextAllowed = at + DelayAfter(e.failures);
    e.lastSeen = now;
    return at;
}

void FailureThrottle::Failed(const std::string& key, LimitClock::time_point now, std::optional<int64_t> account) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        Forget(now);
        it = entries_.emplace(key, Entry{}).first;
        it->second.nextAllowed = now;
    }
    Entry& e = it->second;
    if (e.failures == 0) e.account = account;
    // Once set it stays set; a failure for no known account sets it too, and Succeeded then leaves
    // the row alone.
    e.mixed = e.mixed || !account || e.account != account;
    if (e.failures < 1000000) ++e.failures;
    e.lastSeen = now;
    // The next attempt waits at least the delay this failure earns.
    e.nextAllowed = std::max(e.nextAllowed, now + DelayAfter(e.failures));
}

void FailureThrottle::Succeeded(const std::string& key, int64_t account) {
    auto it = entries_.find(key);
    if (it != entries_.end() && !it->second.mixed && it->second.account == account) entries_.erase(it);
}

int FailureThrottle::FailuresInARow(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.failures;
}

}  // namespace tqnode
