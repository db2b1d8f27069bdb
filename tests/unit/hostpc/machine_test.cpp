// The backplane: interrupt delivery through the controller to bound
// entries, the BIOS's own handlers, and waits on the virtual clock.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "platform/host/machine.h"
#include "platform/host/test_support.h"
#include "platform/host/uart_test_port.h"
#include "platform/platform.h"

namespace {

// A controller with a queue of requests.
class QueueController final : public hostpc::InterruptController {
public:
    bool Acknowledge(uint8_t& vector) override {
        if (pending.empty()) return false;
        vector = pending.front();
        pending.pop_front();
        return true;
    }
    std::deque<uint8_t> pending;
};

// Records writes to the controllers' command ports.
class CommandPorts final : public hostpc::IoDevice {
public:
    uint8_t In(uint16_t) override { return 0; }
    void Out(uint16_t port, uint8_t value) override { writes.emplace_back(port, value); }
    std::vector<std::pair<uint16_t, uint8_t>> writes;
};

std::vector<bool> flagSeenInBody;
void Body() { flagSeenInBody.push_back(hostpc::InterruptsEnabled()); }

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostpc::test::ResetMachine();
        flagSeenInBody.clear();
        hostpc::SetInterruptController(&controller);
    }
    void TearDown() override { hostpc::test::ResetMachine(); }
    QueueController controller;
};

TEST_F(MachineTest, PendingInterruptsWaitForTheFlagAndRunWithItClear) {
    pc::SetInterruptVector(0x0C, pc::BindInterruptEntry(1, Body));
    pc::InterruptState outer = pc::SaveAndDisableInterrupts();
    EXPECT_EQ(outer & 0x0200, 0x0200);
    controller.pending = {0x0C, 0x0C};
    pc::InterruptState inner = pc::SaveAndDisableInterrupts();  // nested section
    EXPECT_EQ(inner & 0x0200, 0);
    pc::InPort(0x3F8);
    pc::RestoreInterrupts(inner);  // still off: the outer section is open
    EXPECT_TRUE(flagSeenInBody.empty());
    pc::RestoreInterrupts(outer);
    EXPECT_EQ(flagSeenInBody, std::vector<bool>({false, false}));
    EXPECT_TRUE(hostpc::InterruptsEnabled());  // as IRET restores it
}

TEST_F(MachineTest, EveryPlatformEntryDeliversPendingInterrupts) {
    pc::SetInterruptVector(0x0B, pc::BindInterruptEntry(2, Body));
    const struct {
        const char* name;
        void (*call)();
    } entries[] = {
        {"InPort", [] { pc::InPort(0x2F8); }},
        {"OutPort", [] { pc::OutPort(0x2F8, 0); }},
        {"BiosTicks", [] { pc::BiosTicks(); }},
        {"ConsoleKeyPressed", [] { pc::ConsoleKeyPressed(); }},
        {"DelayMs", [] { pc::DelayMs(1); }},
        {"IdleWait", [] { pc::IdleWait(); }},
        {"EnableInterrupts", [] { pc::EnableInterrupts(); }},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        flagSeenInBody.clear();
        controller.pending = {0x0B};
        e.call();
        EXPECT_EQ(flagSeenInBody.size(), 1u);
    }
}

TEST_F(MachineTest, BiosHandlersEndTheInterruptAtTheControllers) {
    CommandPorts ports;
    hostpc::MapIo(0x20, 1, &ports);
    hostpc::MapIo(0xA0, 1, &ports);
    controller.pending = {0x0B, 0x72, 0x21};  // IRQ 3, IRQ 10, a software vector
    pc::EnableInterrupts();
    const std::vector<std::pair<uint16_t, uint8_t>> expected = {{0x20, 0x20}, {0xA0, 0x20}, {0x20, 0x20}};
    EXPECT_EQ(ports.writes, expected);
}

TEST_F(MachineTest, VectorsKeepWhatIsStoredAndEntriesAreDistinct) {
    pc::VectorAddress bios = pc::GetInterruptVector(0x0C);
    pc::VectorAddress entry1 = pc::BindInterruptEntry(1, Body);
    pc::VectorAddress entry4 = pc::BindInterruptEntry(4, Body);
    EXPECT_NE(entry1, bios);
    EXPECT_NE(entry1, entry4);
    EXPECT_EQ(pc::BindInterruptEntry(5, Body), 0u);
    pc::SetInterruptVector(0x0C, entry1);
    EXPECT_EQ(pc::GetInterruptVector(0x0C), entry1);
    pc::SetInterruptVector(0x0C, bios);
    controller.pending = {0x0C};
    pc::EnableInterrupts();
    EXPECT_TRUE(flagSeenInBody.empty());  // restored: the body no longer runs
}

// A device with something due at a moment, serviced by the pump.
class TimedDevice final : public hostpc::Pollable {
public:
    void Service(uint64_t nowNs) override {
        if (nowNs >= dueNs && dueNs != UINT64_MAX) {
            servedAtNs.push_back(nowNs);
            dueNs = UINT64_MAX;
            if (raises) raises->pending.push_back(0x0C);
        }
    }
    uint64_t NextDeadlineNs() override { return dueNs; }
    uint64_t dueNs = UINT64_MAX;
    std::vector<uint64_t> servedAtNs;
    QueueController* raises = nullptr;  // requests IRQ 4 (vector 0Ch) when served
};

TEST_F(MachineTest, WaitsOnTheVirtualClockJumpToTheNextDeadline) {
    TimedDevice device;
    hostpc::AddPollable(&device);
    uint64_t start = hostpc::NowNs();
    device.dueNs = start + 3000000;  // 3 ms
    pc::DelayMs(10);
    EXPECT_EQ(hostpc::NowNs(), start + 10000000);  // the delay lasts exactly its time
    EXPECT_EQ(device.servedAtNs, std::vector<uint64_t>({start + 3000000}));  // served on time during it

    start = hostpc::NowNs();
    pc::IdleWait();  // nothing due: at most one tick
    EXPECT_GT(hostpc::NowNs(), start);
    EXPECT_LE(hostpc::NowNs(), start + 55000000);

    start = hostpc::NowNs();
    device.dueNs = start + 1000;
    pc::IdleWait();  // a device's own work does not end the idle wait...
    EXPECT_EQ(device.servedAtNs.back(), start + 1000);
    EXPECT_EQ(hostpc::NowNs(), start + 55000000);

    start = hostpc::NowNs();
    device.dueNs = start + 2000;
    device.raises = &controller;
    pc::SetInterruptVector(0x0C, pc::BindInterruptEntry(1, Body));
    pc::IdleWait();  // ...an interrupt does
    EXPECT_EQ(hostpc::NowNs(), start + 2000);
    EXPECT_EQ(flagSeenInBody.size(), 1u);

    start = hostpc::NowNs();
    device.dueNs = start + 3000;
    hostpc::WaitUntil(start + 9000);  // runs to its deadline whatever happens
    EXPECT_EQ(hostpc::NowNs(), start + 9000);
    EXPECT_EQ(flagSeenInBody.size(), 2u);
    hostpc::RemovePollable(&device);
}

// Deadlines nobody must be woken for (a line's frames while its output
// flows): on the real clock the machine sleeps through them to the next wake
// and then serves each at its own time, not all at the moment it woke.
class BatchedDevice final : public hostpc::Pollable {
public:
    void Service(uint64_t nowNs) override {
        while (next < dueNs.size() && dueNs[next] <= nowNs) {
            servedAtNs.push_back(nowNs);
            ++next;
        }
    }
    uint64_t NextDeadlineNs() override { return next < dueNs.size() ? dueNs[next] : UINT64_MAX; }
    uint64_t NextWakeNs() override { return next < dueNs.size() ? dueNs.back() : UINT64_MAX; }
    std::vector<uint64_t> dueNs;
    std::vector<uint64_t> servedAtNs;
    size_t next = 0;
};

TEST_F(MachineTest, DeadlinesSleptThroughAreServedAtTheirOwnTimes) {
    hostpc::test::ResetMachine({.virtualClock = false});
    BatchedDevice device;
    const uint64_t start = hostpc::NowNs();
    for (uint64_t ms = 1; ms <= 10; ++ms) device.dueNs.push_back(start + ms * 1000000);
    hostpc::AddPollable(&device);
    rusage before{};
    getrusage(RUSAGE_THREAD, &before);
    hostpc::WaitUntil(start + 11000000);
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    hostpc::RemovePollable(&device);
    // Each sleep is one voluntary switch: one for the last deadline, one to
    // the wait's end (a preempted thread counts involuntary ones only).
    EXPECT_LE(after.ru_nvcsw - before.ru_nvcsw, 3) << "slept once per deadline";
    ASSERT_EQ(device.servedAtNs.size(), device.dueNs.size());
    for (size_t i = 0; i < device.dueNs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(device.servedAtNs[i], device.dueNs[i]) << "never early";
        if (i > 0) {
            EXPECT_GE(device.servedAtNs[i], device.servedAtNs[i - 1]);
        }
    }
    // Woken only for the last, the machine served the first well before it.
    EXPECT_LT(device.servedAtNs.front(), device.dueNs[1]);
    EXPECT_GE(hostpc::NowNs(), start + 11000000);
}

TEST_F(MachineTest, AnInterruptBetweenIdleWaitsEndsTheNextAtOnce) {
    pc::SetInterruptVector(0x0C, pc::BindInterruptEntry(1, Body));
    pc::IdleWait();  // nothing pending: a full tick
    uint64_t start = hostpc::NowNs();
    controller.pending = {0x0C};
    pc::InPort(0x3F8);  // the program looks round; the interrupt comes meanwhile
    EXPECT_EQ(flagSeenInBody.size(), 1u);
    pc::IdleWait();  // its input may not have been seen yet: no sleep
    EXPECT_EQ(hostpc::NowNs(), start);
    pc::IdleWait();  // nothing new since: sleeps again
    EXPECT_EQ(hostpc::NowNs(), start + 55000000);
}

// A transport that always holds output for later and asks to be woken when
// its descriptor is writable, which a socket nearly always is.
class EagerWriter final : public hostpc::Pollable {
public:
    EagerWriter() { socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
    ~EagerWriter() override {
        close(fds[0]);
        close(fds[1]);
    }
    void Service(uint64_t) override { ++services; }
    int WakeFd() override { return fds[0]; }
    bool WakeOnWritable() override { return true; }
    int fds[2] = {-1, -1};
    int services = 0;
};

TEST_F(MachineTest, AWritableDescriptorDoesNotHoldTimeStill) {
    EagerWriter writer;
    hostpc::AddPollable(&writer);
    uint64_t start = hostpc::NowNs();
    hostpc::WaitUntil(start + 10000000);
    EXPECT_EQ(hostpc::NowNs(), start + 10000000);
    pc::IdleWait();  // writability is no input: the idle wait lasts its tick
    EXPECT_EQ(hostpc::NowNs(), start + 65000000);
    EXPECT_GT(writer.services, 0);
    hostpc::RemovePollable(&writer);
}

TEST_F(MachineTest, PollingTheTickCountSeesItMoveOnTheVirtualClock) {
    uint32_t first = pc::BiosTicks();
    int polls = 0;
    while (pc::BiosTicks() == first && polls < 1000000) ++polls;
    EXPECT_NE(pc::BiosTicks(), first);
}

// A section that waits for the transmitter with interrupts off (a handler
// sending the next byte, a break) must see the UART finish on the virtual
// clock: the hardware runs on while only delivery waits for the flag.
TEST_F(MachineTest, PollingWithInterruptsOffLetsTheHardwareRunOn) {
    hostpc::test::UartTestPort com1(0x3F8, 4);
    const uint64_t characterNs = com1.Model().CharacterTimeNs();
    ASSERT_GT(characterNs, 0u);
    pc::InterruptState saved = pc::SaveAndDisableInterrupts();
    const uint64_t start = hostpc::NowNs();
    pc::OutPort(0x3F8, 'A');
    int reads = 0;
    while ((pc::InPort(0x3FD) & 0x40) == 0 && reads < 100000) ++reads;  // transmitter empty
    const uint64_t elapsed = hostpc::NowNs() - start;
    const bool flagDuringWait = hostpc::InterruptsEnabled();
    pc::RestoreInterrupts(saved);
    EXPECT_LT(reads, 100000) << "the transmitter never emptied";
    EXPECT_FALSE(flagDuringWait);
    EXPECT_GE(elapsed, characterNs);
    EXPECT_LT(elapsed, characterNs + 2000000) << "time ran far past the byte";
    EXPECT_EQ(com1.TransmittedText(), "A");
}

}  // namespace
