// The places of connections that have yet to prove themselves: bounds in all
// and per address, who makes room when all are taken, and the hold-back of
// an address that lost a place, on a clock the tests move by hand.
#include "tools/tqnode/net/admission.h"

#include <gtest/gtest.h>

#include <string>

namespace tqnode {
namespace {

using namespace std::chrono_literals;
using Verdict = AdmissionPool::Verdict;

class AdmissionTest : public testing::Test {
protected:
    AdmissionPool::Clock::time_point At(std::chrono::milliseconds since) { return start_ + since; }
    AdmissionPool Pool(size_t total, size_t perAddress) {
        AdmissionPool::Rules rules;
        rules.total = total;
        rules.perAddress = perAddress;
        return AdmissionPool(rules);
    }
    AdmissionPool::Clock::time_point start_ = AdmissionPool::Clock::time_point() + 1000h;
};

TEST_F(AdmissionTest, BoundPerAddressAlwaysAndInAllUnlessSomeoneIsQuiet) {
    AdmissionPool pool = Pool(3, 2);
    EXPECT_EQ(pool.Take(1, "a", At(0ms)).verdict, Verdict::Taken);
    EXPECT_EQ(pool.Take(2, "a", At(0ms)).verdict, Verdict::Taken);
    EXPECT_EQ(pool.Take(3, "a", At(0ms)).verdict, Verdict::TooManyFromAddress);
    EXPECT_EQ(pool.Take(4, "b", At(0ms)).verdict, Verdict::Taken);
    for (uint64_t id : {1, 2, 4}) pool.Acted(id, At(1s));
    // Everyone typed a moment ago: nobody makes room.
    auto full = pool.Take(5, "c", At(2s));
    EXPECT_EQ(full.verdict, Verdict::TooManyInAll);
    EXPECT_FALSE(full.displaced);
    EXPECT_EQ(pool.InUse(), 3u);
    pool.Give(1);
    pool.Give(99);  // none: nothing changes
    EXPECT_EQ(pool.InUse(), 2u);
    EXPECT_EQ(pool.Take(5, "c", At(2s)).verdict, Verdict::Taken);
    EXPECT_EQ(pool.FromAddress("a"), 1u);
}

TEST_F(AdmissionTest, TheQuietestMakesRoomNeverTypedFirst) {
    AdmissionPool pool = Pool(3, 4);
    pool.Take(1, "a", At(0ms));   // typed long ago
    pool.Take(2, "b", At(5s));    // never typed, came later
    pool.Take(3, "c", At(6s));    // never typed, came last
    pool.Acted(1, At(1s));
    auto first = pool.Take(4, "d", At(20s));
    EXPECT_EQ(first.verdict, Verdict::Taken);
    EXPECT_EQ(first.displaced, 2u) << "the longest silent of those that never typed";
    EXPECT_FALSE(pool.Holds(2));
    auto second = pool.Take(5, "e", At(20s));
    EXPECT_EQ(second.displaced, 3u);
    pool.Acted(4, At(20s));
    pool.Acted(5, At(20s));
    auto third = pool.Take(6, "f", At(21s));
    EXPECT_EQ(third.displaced, 1u) << "then the one that typed longest ago";
}

TEST_F(AdmissionTest, APinnedMemberKeepsItsPlace) {
    AdmissionPool pool = Pool(2, 4);
    pool.Take(1, "a", At(0ms));
    pool.Take(2, "b", At(1s));
    pool.Pin(1, true);  // its password is being checked
    EXPECT_EQ(pool.Take(3, "c", At(30s)).displaced, 2u);
    pool.Acted(3, At(30s));
    EXPECT_EQ(pool.Take(4, "d", At(30s)).verdict, Verdict::TooManyInAll);
    pool.Pin(1, false);
    EXPECT_EQ(pool.Take(4, "d", At(30s)).displaced, 1u);
}

TEST_F(AdmissionTest, AnAddressThatLostAPlaceCannotMakeRoomForAWhile) {
    AdmissionPool pool = Pool(2, 4);
    pool.Take(1, "crowd", At(0ms));
    pool.Take(2, "crowd", At(0ms));
    // An honest caller comes: the crowd loses a place and comes back at once.
    EXPECT_EQ(pool.Take(3, "honest", At(1s)).displaced, 1u);
    auto back = pool.Take(4, "crowd", At(1s));
    EXPECT_EQ(back.verdict, Verdict::TooManyInAll) << "held back: it may not push the honest caller out";
    EXPECT_FALSE(back.displaced);
    EXPECT_TRUE(pool.Holds(3));
    // A free place it may still take.
    pool.Give(2);
    EXPECT_EQ(pool.Take(4, "crowd", At(2s)).verdict, Verdict::Taken);
    // Once the hold-back is over it may make room again.
    EXPECT_EQ(pool.Take(5, "crowd", At(30s)).verdict, Verdict::TooManyInAll);
    EXPECT_EQ(pool.Take(5, "crowd", At(62s)).verdict, Verdict::Taken);
    // One closed for its silence is held back as well.
    pool.HoldBack("silent", At(62s));
    EXPECT_TRUE(pool.HeldBack("silent", At(100s)));
    EXPECT_FALSE(pool.HeldBack("silent", At(123s)));
}

TEST_F(AdmissionTest, TheHeldBackAddressesAreBounded) {
    AdmissionPool::Rules rules;
    rules.total = 1;
    rules.maxHeldBack = 3;
    AdmissionPool pool(rules);
    for (int i = 0; i < 5; ++i) pool.HoldBack("a" + std::to_string(i), At(std::chrono::seconds(i)));
    EXPECT_FALSE(pool.HeldBack("a0", At(5s))) << "the soonest free again is forgotten first";
    EXPECT_FALSE(pool.HeldBack("a1", At(5s)));
    for (int i = 2; i < 5; ++i) EXPECT_TRUE(pool.HeldBack("a" + std::to_string(i), At(5s))) << i;
    pool.HoldBack("a2", At(6s));  // again: held longer, still once
    EXPECT_TRUE(pool.HeldBack("a2", At(65s)));
    EXPECT_FALSE(pool.HeldBack("a3", At(65s)));
}

}  // namespace
}  // namespace tqnode
