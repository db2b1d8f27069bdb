// Door starts in a turn of the server's loop: in the order the calls came,
// one at least, none begun once the turn's time for them is spent, the rest
// kept for the next turn. The clock is a virtual one that each start moves on.
#include "tools/tqnode/door_start_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace tqnode {
namespace {

using std::chrono::milliseconds;

struct Case {
    const char* name;
    int queued;                 // calls 1..queued, added in that order
    milliseconds eachStart;     // what one start costs on the virtual clock
    milliseconds budget;
    std::vector<int> expected;  // the calls started in the first turn
};

class DoorStartQueueTest : public ::testing::TestWithParam<Case> {};

TEST_P(DoorStartQueueTest, StartsInOrderWithinTheTurnsTime) {
    const Case& c = GetParam();
    DoorStartQueue queue;
    for (int id = 1; id <= c.queued; ++id) queue.Add(id);
    DoorStartQueue::Clock::time_point clock{};
    std::vector<int> started;
    size_t taken = queue.StartSome(
        c.budget, [&] { return clock; },
        [&](int id) {
            started.push_back(id);
            clock += c.eachStart;
        });
    EXPECT_EQ(started, c.expected);
    EXPECT_EQ(taken, c.expected.size());

    // The next turn goes on where this one stopped and, given the time,
    // takes the rest.
    std::vector<int> rest;
    queue.StartSome(
        milliseconds(1000), [&] { return clock; }, [&](int id) { rest.push_back(id); });
    std::vector<int> expectedRest;
    for (int id = static_cast<int>(c.expected.size()) + 1; id <= c.queued; ++id) expectedRest.push_back(id);
    EXPECT_EQ(rest, expectedRest);
    EXPECT_TRUE(queue.Empty());
}

INSTANTIATE_TEST_SUITE_P(
    Turns, DoorStartQueueTest,
    ::testing::Values(
        // Starts at 0, 4 and 8 ms begin within 10 ms; the one due at 12 waits.
        Case{"stops_once_the_time_is_spent", 5, milliseconds(4), milliseconds(10), {1, 2, 3}},
        // A start due exactly when the time is up waits too.
        Case{"time_up_exactly", 5, milliseconds(5), milliseconds(10), {1, 2}},
        // One start longer than the whole budget: one a turn, never none.
        Case{"one_at_least", 3, milliseconds(50), milliseconds(10), {1}},
        Case{"all_when_they_fit", 3, milliseconds(1), milliseconds(10), {1, 2, 3}},
        Case{"nothing_queued", 0, milliseconds(1), milliseconds(10), {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(DoorStartQueue, CallsAddedDuringATurnComeAfterThoseBefore) {
    DoorStartQueue queue;
    queue.Add(7);
    queue.Add(3);
    DoorStartQueue::Clock::time_point clock{};
    std::vector<int> started;
    queue.StartSome(
        milliseconds(10), [&] { return clock; },
        [&](int id) {
            started.push_back(id);
            if (id == 7) queue.Add(9);  // a caller pressed Enter meanwhile
        });
    EXPECT_EQ(started, (std::vector<int>{7, 3, 9}));
}

}  // namespace
}  // namespace tqnode
