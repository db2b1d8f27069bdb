// Steps in a turn of the server's loop: in the order the calls came, one at
// least, none begun once the turn's time for them is spent, the rest kept for
// the next turn, a call queued again behind those already waiting. The clock
// is a virtual one that each step moves on.
#include "tools/tqnode/net/step_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace tqnode {
namespace {

using std::chrono::milliseconds;

struct Case {
    const char* name;
    int queued;                 // calls 1..queued, added in that order
    milliseconds eachStep;      // what one step costs on the virtual clock
    milliseconds budget;
    std::vector<int> expected;  // the calls taken in the first turn
};

class StepQueueTest : public ::testing::TestWithParam<Case> {};

TEST_P(StepQueueTest, TakesInOrderWithinTheTurnsTime) {
    const Case& c = GetParam();
    StepQueue queue;
    for (int id = 1; id <= c.queued; ++id) queue.Add(id);
    StepQueue::Clock::time_point clock{};
    std::vector<int> taken;
    size_t count = queue.TakeSome(
        c.budget, [&] { return clock; },
        [&](int id) {
            taken.push_back(id);
            clock += c.eachStep;
        });
    EXPECT_EQ(taken, c.expected);
    EXPECT_EQ(count, c.expected.size());

    // The next turn goes on where this one stopped and, given the time,
    // takes the rest.
    std::vector<int> rest;
    queue.TakeSome(
        milliseconds(1000), [&] { return clock; }, [&](int id) { rest.push_back(id); });
    std::vector<int> expectedRest;
    for (int id = static_cast<int>(c.expected.size()) + 1; id <= c.queued; ++id) expectedRest.push_back(id);
    EXPECT_EQ(rest, expectedRest);
    EXPECT_TRUE(queue.Empty());
}

INSTANTIATE_TEST_SUITE_P(
    Turns, StepQueueTest,
    ::testing::Values(
        // Steps at 0, 4 and 8 ms begin within 10 ms; the one due at 12 waits.
        Case{"stops_once_the_time_is_spent", 5, milliseconds(4), milliseconds(10), {1, 2, 3}},
        // A step due exactly when the time is up waits too.
        Case{"time_up_exactly", 5, milliseconds(5), milliseconds(10), {1, 2}},
        // One step longer than the whole budget: one a turn, never none.
        Case{"one_at_least", 3, milliseconds(50), milliseconds(10), {1}},
        Case{"all_when_they_fit", 3, milliseconds(1), milliseconds(10), {1, 2, 3}},
        Case{"nothing_queued", 0, milliseconds(1), milliseconds(10), {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A call whose login step queues its door's start, and a caller who pressed
// Enter meanwhile: both behind the calls that were waiting already.
TEST(StepQueue, CallsQueuedDuringATurnComeAfterThoseBefore) {
    StepQueue queue;
    queue.Add(7);
    queue.Add(3);
    StepQueue::Clock::time_point clock{};
    std::vector<int> taken;
    queue.TakeSome(
        milliseconds(10), [&] { return clock; },
        [&](int id) {
            taken.push_back(id);
            if (taken.size() == 1) {
                queue.Add(7);
                queue.Add(9);
            }
        });
    EXPECT_EQ(taken, (std::vector<int>{7, 3, 7, 9}));
}

}  // namespace
}  // namespace tqnode
