// Login limits per address: how addresses are grouped and the slow-down
// after failed logins, on a clock the tests move by hand.
#include "tools/tqnode/net/address_limits.h"

#include "tools/tqnode/net/account_quota.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tqnode {
namespace {

using namespace std::chrono_literals;

TEST(AddressKey, GroupsWhatOneSiteControls) {
    struct Case {
        const char* host;
        const char* key;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},  // IPv4 on an IPv6 socket: the same caller
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"::1", "::/64"},
    };
    for (const Case& c : cases) EXPECT_EQ(AddressKey(c.host), c.key) << c.host;
}

class ThrottleTest : public testing::Test {
protected:
    LimitClock::time_point At(std::chrono::milliseconds since) { return start_ + since; }
    // An attempt at `since`: how long after it the answer may come.
    std::chrono::milliseconds Attempt(FailureThrottle& t, const std::string& key, std::chrono::milliseconds since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.Reserve(key, At(since)) - At(since));
    }
    LimitClock::time_point start_ = LimitClock::time_point() + 1000h;
};

TEST_F(ThrottleTest, TheDelayDoublesAfterTheFreeFailuresUpToItsCeiling) {
    FailureThrottle throttle;
    std::chrono::milliseconds now = 0ms;
    // Each attempt made as soon as the one before it was answered.
    const std::chrono::milliseconds expected[] = {0ms, 0ms, 0ms, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    for (auto wait : expected) {
        EXPECT_EQ(Attempt(throttle, "a", now), wait) << "after " << throttle.FailuresInARow("a") << " failures";
        now += wait;
        throttle.Failed("a", At(now));
    }
    EXPECT_EQ(Attempt(throttle, "b", now), 0ms) << "another address is not slowed";
}

// A good login ends the row only when every failure in it was for the
// account that got in (a caller who mistyped its own password); whoever holds
// an account of its own must not wipe out the failures of its guesses at
// another's.
TEST_F(ThrottleTest, AGoodLoginEndsTheRowOfItsOwnAccountsFailuresOnly) {
    constexpr int64_t kAda = 7, kBob = 8;
    const std::optional<int64_t> kNoAccount;  // a name no user has
    struct Case {
        const char* name;
        std::vector<std::optional<int64_t>> failures;
        int64_t loggedIn;
        int failuresAfter;
    } cases[] = {
        {"her own mistakes", {kAda, kAda, kAda, kAda}, kAda, 0},
        {"another's account", {kAda, kAda, kAda, kAda}, kBob, 4},
        {"mixed with her own", {kAda, kBob, kBob, kBob}, kBob, 4},
        {"a name no user has", {kNoAccount, kBob, kBob, kBob}, kBob, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FailureThrottle throttle;
        for (const auto& account : c.failures) throttle.Failed("a", At(0ms), account);
        throttle.Succeeded("a", c.loggedIn);
        EXPECT_EQ(throttle.FailuresInARow("a"), c.failuresAfter);
        EXPECT_EQ(Attempt(throttle, "a", 0ms), c.failuresAfter ? 2s : 0ms) << "the next attempt's wait";
    }
}

TEST_F(ThrottleTest, ConnectionsFromOneAddressQueueBehindEachOther) {
    FailureThrottle throttle;
    for (int i = 0; i < 4; ++i) throttle.Failed("a", At(0ms));  // the next waits 2 s
    // Three connections try at once: one after another, 2 s apart.
    EXPECT_EQ(Attempt(throttle, "a", 0ms), 2s);
    EXPECT_EQ(Attempt(throttle, "a", 0ms), 4s);
    EXPECT_EQ(Attempt(throttle, "a", 0ms), 6s);
}

TEST_F(ThrottleTest, QuietAddressesAreForgottenAndTheTableIsBounded) {
    FailureThrottle::Rules rules;
    rules.maxAddresses = 3;
    FailureThrottle throttle(rules);
    for (int i = 0; i < 5; ++i) throttle.Failed("old", At(0ms));
    throttle.Failed("x", At(1s));
    throttle.Failed("y", At(2s));
    EXPECT_EQ(throttle.Addresses(), 3u);
    throttle.Failed("z", At(3s));  // full: the quietest goes
    EXPECT_EQ(throttle.Addresses(), 3u);
    EXPECT_EQ(throttle.FailuresInARow("old"), 0);
    EXPECT_EQ(throttle.FailuresInARow("z"), 1);

    for (int i = 0; i < 5; ++i) throttle.Failed("x", At(4s));
    throttle.Failed("w", At(4s + 15min));  // x has been quiet long enough
    EXPECT_EQ(throttle.FailuresInARow("x"), 0);
    EXPECT_EQ(Attempt(throttle, "x", 4s + 15min), 0ms);
}

// Accounts made from one address: so many in any 24 hours, each address
// on its own.
TEST(AccountQuota, SoManyADayFromOneAddress) {
    AccountQuota quota(2);
    const LimitClock::time_point t0{};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(quota.MayMake("192.0.2.7", t0 + i * 1h));
        quota.Made("192.0.2.7", t0 + i * 1h);
    }
    EXPECT_FALSE(quota.MayMake("192.0.2.7", t0 + 2h));
    EXPECT_TRUE(quota.MayMake("192.0.2.8", t0 + 2h));
    EXPECT_FALSE(quota.MayMake("192.0.2.7", t0 + 24h - 1s));
    EXPECT_TRUE(quota.MayMake("192.0.2.7", t0 + 24h)) << "the first is a day old";
    quota.Made("192.0.2.7", t0 + 24h);
    EXPECT_FALSE(quota.MayMake("192.0.2.7", t0 + 24h + 30min)) << "the second is not";
    EXPECT_FALSE(AccountQuota(0).MayMake("192.0.2.9", t0)) << "0: none at all";
}

}  // namespace
}  // namespace tqnode
