// When a COM port line writes what the UART sent: the write schedule and the
// output queue, driven with explicit times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/serial_line_schedule.h"

namespace {

using hostpc::serial::kWriteBatch;
using hostpc::serial::kWriteIntervalNs;
using hostpc::serial::OutputQueue;
using hostpc::serial::WriteSchedule;

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kUs = 1000;

// One step of a case: bytes queued, a write, the descriptor writable again.
struct Step {
    enum Kind { kQueued, kWritten, kWritable } kind;
    uint64_t atNs;
    size_t queuedOrWritten = 1;  // kQueued: all that waits; kWritten: bytes written
    bool afterSilence = false;   // kQueued
    size_t left = 0;             // kWritten: bytes the descriptor did not take
};

TEST(WriteScheduleTest, WritesAtOnceAfterSilenceAndAtMostOnceAMillisecondWhileOutputFlows) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        uint64_t roundNs;  // the service round that looks
        bool due;
        uint64_t deadlineNs;
    };
    const Case cases[] = {
        {"a lone byte after silence goes at once",
         {{Step::kQueued, 5 * kMs, 1, true}}, 5 * kMs, true, 5 * kMs},
        {"the first byte ever goes at once, silence or not",
         {{Step::kQueued, 5 * kMs, 1, false}}, 5 * kMs, true, 5 * kMs},
        // The smallest case of the wrap: a byte stamped a little later than
        // the round that serves it, while output flows. It is not overdue: it
        // waits for the next write a millisecond after the last.
        {"a byte stamped later than the round waits for the next slot",
         {{Step::kWritten, 10 * kMs, 11}, {Step::kQueued, 10 * kMs + 300 * kUs, 1, false}},
         10 * kMs + 200 * kUs, false, 11 * kMs},
        {"...and after silence for its own time",
         {{Step::kWritten, 10 * kMs, 11}, {Step::kQueued, 10 * kMs + 300 * kUs, 1, true}},
         10 * kMs + 200 * kUs, false, 10 * kMs + 300 * kUs},
        {"flowing output goes a millisecond after the last write",
         {{Step::kWritten, 10 * kMs, 11}, {Step::kQueued, 10 * kMs + 87 * kUs, 1, false}},
         10 * kMs + 999 * kUs, false, 11 * kMs},
        {"bytes queued meanwhile go with it",
         {{Step::kWritten, 10 * kMs, 11},
          {Step::kQueued, 10 * kMs + 87 * kUs, 1, false},
          {Step::kQueued, 10 * kMs + 174 * kUs, 2, true}},
         11 * kMs, true, 11 * kMs},
        {"a full batch goes at once",
         {{Step::kWritten, 10 * kMs, 11},
          {Step::kQueued, 10 * kMs + 1 * kUs, 1, false},
          {Step::kQueued, 10 * kMs + 2 * kUs, kWriteBatch, false}},
         10 * kMs + 2 * kUs, true, 10 * kMs + 2 * kUs},
        {"a full descriptor waits until it is writable",
         {{Step::kQueued, 5 * kMs, 20, true}, {.kind = Step::kWritten, .atNs = 5 * kMs, .queuedOrWritten = 8, .left = 12}},
         9 * kMs, false, UINT64_MAX},
        {"...and then goes at once",
         {{Step::kQueued, 5 * kMs, 20, true},
          {.kind = Step::kWritten, .atNs = 5 * kMs, .queuedOrWritten = 8, .left = 12},
          {Step::kWritable, 7 * kMs}},
         7 * kMs, true, 7 * kMs},
        {"nothing queued, nothing due", {{Step::kWritten, 5 * kMs, 3}}, 9 * kMs, false, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSchedule schedule;
        for (const Step& step : c.steps) {
            switch (step.kind) {
            case Step::kQueued:
                schedule.NoteQueued(step.atNs, step.queuedOrWritten, step.afterSilence);
                break;
            case Step::kWritten:
                schedule.NoteWritten(step.atNs, step.queuedOrWritten, step.left);
                break;
            case Step::kWritable:
                schedule.NoteWritable(step.atNs);
                break;
            }
        }
        EXPECT_EQ(schedule.Due(c.roundNs), c.due);
        EXPECT_EQ(schedule.DeadlineNs(), c.deadlineNs);
        if (c.deadlineNs != UINT64_MAX) {
            EXPECT_TRUE(schedule.Due(c.deadlineNs));
        }
    }
}

TEST(WriteScheduleTest, NamesWhenTheNextByteWouldLeave) {
    WriteSchedule schedule;
    EXPECT_EQ(schedule.NextWriteNs(false), 0u) << "nothing written yet: at once";
    schedule.NoteWritten(10 * kMs, 4, 0);
    EXPECT_EQ(schedule.NextWriteNs(true), 0u) << "after silence: at once";
    EXPECT_EQ(schedule.NextWriteNs(false), 10 * kMs + kWriteIntervalNs) << "flowing: the next slot";
    schedule.NoteQueued(10 * kMs + 90 * kUs, 1, false);
    EXPECT_EQ(schedule.NextWriteNs(true), 11 * kMs) << "a write waits: with it";
    schedule.NoteWritten(11 * kMs, 0, 1);
    EXPECT_EQ(schedule.NextWriteNs(true), UINT64_MAX) << "descriptor full: not before it is writable";
}

TEST(WriteScheduleTest, OutputWaitsSinceTheDescriptorLastTookAByte) {
    WriteSchedule schedule;
    EXPECT_EQ(schedule.WaitingSinceNs(), UINT64_MAX);
    schedule.NoteQueued(5 * kMs, 100, true);
    EXPECT_EQ(schedule.WaitingSinceNs(), 5 * kMs);
    schedule.NoteWritten(5 * kMs, 0, 100);  // took nothing
    schedule.NoteWritable(6 * kMs);
    schedule.NoteWritten(6 * kMs, 0, 100);  // still nothing
    EXPECT_EQ(schedule.WaitingSinceNs(), 5 * kMs);
    schedule.NoteWritable(8 * kMs);
    schedule.NoteWritten(8 * kMs, 30, 70);  // some
    EXPECT_EQ(schedule.WaitingSinceNs(), 8 * kMs);
    schedule.NoteWritable(9 * kMs);
    schedule.NoteWritten(9 * kMs, 70, 0);  // all
    EXPECT_EQ(schedule.WaitingSinceNs(), UINT64_MAX);
}

TEST(OutputQueueTest, TakesFromTheFrontAndKeepsTheOrder) {
    OutputQueue queue;
    std::string expected;
    std::string taken;
    // Long enough to make the queue move its rest to the front on the way.
    for (int round = 0; round < 50; ++round) {
        const std::string chunk = std::string(300, static_cast<char>('a' + round % 26)) + std::to_string(round);
        queue.Append(chunk.data(), chunk.size());
        queue.Push('|');
        expected += chunk + "|";
        const size_t take = queue.Size() / 2 + 1;
        taken.append(queue.Data(), take);
        queue.Consume(take);
    }
    taken.append(queue.Data(), queue.Size());
    queue.Consume(queue.Size());
    EXPECT_EQ(taken, expected);
    EXPECT_TRUE(queue.Empty());
}

}  // namespace
