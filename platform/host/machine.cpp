// The virtual PC's backplane: clock, I/O bus, interrupt flag and delivery,
// vectors, and the pump that lets devices work on the one foreground thread.
#include "platform/host/machine.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/host/keyboard.h"
#include "platform/host/virtual_pc.h"
#include "platform/platform.h"

namespace hostpc {
using pc::InterruptBody;
using pc::VectorAddress;
namespace {

constexpr uint16_t kFlagInterrupt = 0x0200;  // IF in the processor's flags word
constexpr int kEntryCount = 4;
constexpr uint16_t kEntrySegmentBase = 0x1F00;  // bound entries: 1F01:0100 .. 1F04:0100
constexpr uint16_t kEntryOffset = 0x0100;
constexpr uint16_t kBiosSegment = 0xF000;
constexpr uint16_t kBiosHandlerBase = 0xE000;   // BIOS handlers: F000:E000 + 4 * vector
constexpr uint8_t kMasterIrqFirst = 0x08, kMasterIrqLast = 0x0F;
constexpr uint8_t kSlaveIrqFirst = 0x70, kSlaveIrqLast = 0x77;
constexpr uint16_t kMasterCommand = 0x20, kSlaveCommand = 0xA0;
constexpr uint8_t kNonSpecificEoi = 0x20;
constexpr int kMaxDeliveriesPerCall = 256;  // guards the host against a source that never clears
constexpr uint32_t kPollsBeforeWait = 200;
constexpr uint64_t kPollWaitNs = 1000000;          // 1 ms
constexpr uint64_t kLongestRealSleepNs = 1000000000;  // re-check at least once a second
constexpr uint32_t kMaxWaitsWithoutProgress = 1000;   // a deadline that stays due cannot stop time
constexpr uint64_t kWritableQuietNs = 1000000;        // 1 ms without asking for writability

struct Machine {
    // Clock.
    bool virtualClock = false;
    uint64_t virtualNowNs = 0;
    int64_t realOffsetNs = 0;  // added to the monotonic clock so switching keeps time continuous
    // Bus: one device per port, nullptr = empty bus.
    IoDevice* ports[65536] = {};
    InterruptController* controller = nullptr;
    bool interruptFlag = true;
    VectorAddress vectors[256] = {};
    InterruptBody entries[kEntryCount] = {};
    // Pollables; removed ones become nullptr until the next compaction, so
    // removal during a service round is safe.
    std::vector<Pollable*> pollables;
    bool pumping = false;
    bool delivering = false;
    uint32_t pollsInARow = 0;
    uint32_t waitsWithoutProgress = 0;
    uint64_t delivered = 0;  // interrupts delivered so far, so a wait can tell one came
    uint64_t deliveredAtLastHalt = 0;  // virtual clock: waits that found a deadline already due
};

Machine& M() {
    static Machine machine;
    return machine;
}

uint64_t RawMonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t StartNs() {
    static const uint64_t start = RawMonotonicNs();
    return start;
}

VectorAddress BiosVector(uint8_t vector) {
    return (static_cast<uint32_t>(kBiosSegment) << 16) | static_cast<uint16_t>(kBiosHandlerBase + vector * 4);
}

VectorAddress EntryAddress(int entry) {
    return (static_cast<uint32_t>(kEntrySegmentBase + entry) << 16) | kEntryOffset;
}

void CompactPollables() {
    auto& list = M().pollables;
    list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
}

// The BIOS's own handler for a hardware interrupt nobody took over: end of
// interrupt to the controller(s), then return.
void RunBiosHandler(uint8_t vector) {
    if (vector >= kSlaveIrqFirst && vector <= kSlaveIrqLast) {
        pc::OutPort(kSlaveCommand, kNonSpecificEoi);
        pc::OutPort(kMasterCommand, kNonSpecificEoi);
    } else if (vector >= kMasterIrqFirst && vector <= kMasterIrqLast) {
        pc::OutPort(kMasterCommand, kNonSpecificEoi);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Clock

uint64_t NowNs() {
    Machine& m = M();
    if (m.virtualClock) return m.virtualNowNs;
    uint64_t start = StartNs();  // taken first: on the first call it must not be later than the reading below
    return static_cast<uint64_t>(static_cast<int64_t>(RawMonotonicNs() - start) + m.realOffsetNs);
}

bool ClockIsVirtual() { return M().virtualClock; }

void UseVirtualClock(bool enabled) {
    Machine& m = M();
    if (enabled == m.virtualClock) return;
    if (enabled) {
        m.virtualNowNs = NowNs();
        m.virtualClock = true;
    } else {
        m.realOffsetNs = static_cast<int64_t>(m.virtualNowNs) - static_cast<int64_t>(RawMonotonicNs() - StartNs());
        m.virtualClock = false;
    }
}

void AdvanceClockNs(uint64_t ns) {
    if (M().virtualClock) M().virtualNowNs += ns;
}

// ---------------------------------------------------------------------------
// Bus

void MapIo(uint16_t first, uint16_t count, IoDevice* device) {
    for (uint32_t port = first; port < static_cast<uint32_t>(first) + count && port < 65536; ++port)
        M().ports[port] = device;
}

void UnmapIo(IoDevice* device) {
    for (IoDevice*& slot : M().ports)
        if (slot == device) slot = nullptr;
}

// ---------------------------------------------------------------------------
// Interrupts

void SetInterruptController(InterruptController* controller) { M().controller = controller; }

bool InterruptsEnabled() { return M().interruptFlag; }

void DeliverInterrupts() {
    Machine& m = M();
    if (m.delivering || !m.interruptFlag || !m.controller) return;
    m.delivering = true;
    for (int i = 0; i < kMaxDeliveriesPerCall && m.interruptFlag && m.controller; ++i) {
        uint8_t vector = 0;
        if (!m.controller->Acknowledge(vector)) break;
        ++m.delivered;
        RunVector(vector);
    }
    m.delivering = false;
}

void RunVector(uint8_t vector) {
    Machine& m = M();
    VectorAddress address = m.vectors[vector];
    // The processor pushes the flags and clears IF; IRET restores them.
    bool savedFlag = m.interruptFlag;
    m.interruptFlag = false;
    bool handled = false;
    for (int entry = 0; entry < kEntryCount; ++entry) {
        if (address == EntryAddress(entry + 1) && m.entries[entry]) {
            m.entries[entry]();
            handled = true;
            break;
        }
    }
    if (!handled) RunBiosHandler(vector);
    m.interruptFlag = savedFlag;
}

// ---------------------------------------------------------------------------
// Pollables

void AddPollable(Pollable* pollable) {
    auto& list = M().pollables;
    if (std::find(list.begin(), list.end(), pollable) == list.end()) list.push_back(pollable);
}

void RemovePollable(Pollable* pollable) {
    for (Pollable*& slot : M().pollables)
        if (slot == pollable) slot = nullptr;
    if (!M().pumping) CompactPollables();
}

void Pump() {
    Machine& m = M();
    if (!m.pumping) {
        m.pumping = true;
        uint64_t now = NowNs();
        // Index loop: a service may add pollables (they are served next round).
        for (size_t i = 0; i < m.pollables.size(); ++i)
            if (Pollable* p = m.pollables[i]) p->Service(now);
        m.pumping = false;
        CompactPollables();
        if (m.interruptFlag && !m.delivering) ServicePendingSignal();
    }
    DeliverInterrupts();
}

// The wait behind WaitUntil and Halt. With `wakeOnEvent` it ends early, as
// a halted processor does, when an interrupt was delivered, a wake
// descriptor became ready or a key arrived; devices' own deadlines on the
// way are served either way.
void Wait(uint64_t deadlineNs, bool wakeOnEvent) {
    Machine& m = M();
    m.pollsInARow = 0;
    const uint64_t deliveredBefore = m.delivered;
    const bool keyBefore = keyboard::KeyPressed();
    Pump();
    std::vector<pollfd> fds;
    // A descriptor that was writable while its pollable still held output
    // after being served would make every round return at once; for a short
    // while such rounds wait for input and deadlines only.
    uint64_t writableQuietUntil = 0;  // raw monotonic ns
    for (;;) {
        uint64_t now = NowNs();
        if (now >= deadlineNs) return;
        if (wakeOnEvent && (m.delivered != deliveredBefore || (!keyBefore && keyboard::KeyPressed()))) return;

        const bool askWritable = RawMonotonicNs() >= writableQuietUntil;
        uint64_t target = deadlineNs;
        fds.clear();
        for (Pollable* p : m.pollables) {
            if (!p) continue;
            target = std::min(target, p->NextDeadlineNs());
            int fd = p->WakeFd();
            if (fd >= 0) {
                short events = POLLIN;
                if (askWritable && p->WakeOnWritable()) events |= POLLOUT;
                fds.push_back(pollfd{fd, events, 0});
            }
        }

        int ready = 0;
        bool signalled = false;
        if (m.virtualClock) {
            // Real descriptors still count: when one is ready, serve it before time moves.
            ready = fds.empty() ? 0 : poll(fds.data(), fds.size(), 0);
        } else if (target > now) {
            uint64_t sleepNs = std::min(target - now, kLongestRealSleepNs);
            if (!askWritable) sleepNs = std::min(sleepNs, kWritableQuietNs);
            timespec timeout{static_cast<time_t>(sleepNs / 1000000000ull), static_cast<long>(sleepNs % 1000000000ull)};
            ready = ppoll(fds.empty() ? nullptr : fds.data(), fds.size(), &timeout, nullptr);
            signalled = ready < 0 && errno == EINTR;
        }
        bool input = signalled, writable = false;
        for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) input = true;
            if (fds[i].revents & POLLOUT) writable = true;
        }
        if (writable && !input) writableQuietUntil = RawMonotonicNs() + kWritableQuietNs;

        if (m.virtualClock && !input) {
            if (target <= now && ++m.waitsWithoutProgress >= kMaxWaitsWithoutProgress) {
                target = deadlineNs;  // a device keeps claiming work is due; time moves on anyway
            }
            if (target == UINT64_MAX) {
                Pump();
                return;  // nothing can ever happen
            }
            if (target > now) {
                m.virtualNowNs = target;
                m.waitsWithoutProgress = 0;
            }
        }
        Pump();
        if (wakeOnEvent && input) return;  // input or a signal: let the caller look round
    }
}

void WaitUntil(uint64_t deadlineNs) { Wait(deadlineNs, false); }

void Halt(uint64_t deadlineNs) {
    // An interrupt that came after the previous idle wait, while the program
    // was looking round, ends this one at once: the poll that preceded the
    // wait may have looked before the interrupt brought its input.
    Machine& m = M();
    if (m.delivered == m.deliveredAtLastHalt) Wait(deadlineNs, true);
    else Pump();
    m.deliveredAtLastHalt = m.delivered;
}

void NotePoll() {
    Machine& m = M();
    if (m.pumping) return;
    if (++m.pollsInARow < kPollsBeforeWait) return;
    if (m.interruptFlag && !m.delivering) {
        Halt(NowNs() + kPollWaitNs);
        return;
    }
    // Polling with interrupts off (inside a handler, or a section waiting
    // for the transmitter): the hardware runs on, only delivery waits for
    // the flag. The real clock moves by itself; the virtual one is moved to
    // the next device deadline, at most a poll wait ahead.
    m.pollsInARow = 0;
    if (!m.virtualClock) return;
    const uint64_t now = NowNs();
    uint64_t target = now + kPollWaitNs;
    for (Pollable* p : m.pollables)
        if (p) target = std::min(target, std::max(p->NextDeadlineNs(), now + 1));
    m.virtualNowNs = target;
    Pump();
}

void ResetBus() {
    Machine& m = M();
    std::fill(std::begin(m.ports), std::end(m.ports), nullptr);
    m.controller = nullptr;
    m.interruptFlag = true;
    for (int v = 0; v < 256; ++v) m.vectors[v] = BiosVector(static_cast<uint8_t>(v));
    std::fill(std::begin(m.entries), std::end(m.entries), nullptr);
    m.pollables.clear();
    m.pumping = false;
    m.delivering = false;
    m.pollsInARow = 0;
    m.waitsWithoutProgress = 0;
    m.delivered = 0;
    m.deliveredAtLastHalt = 0;
}

}  // namespace hostpc

// ---------------------------------------------------------------------------
// The platform calls of the machine itself.
namespace pc {

uint8_t InPort(uint16_t port) {
    hostpc::Pump();
    hostpc::IoDevice* device = hostpc::M().ports[port];
    uint8_t value = device ? device->In(port) : 0xFF;
    // The display status register moves by itself on every read (a retrace
    // wait is not a stalled loop); every other read counts as a poll.
    if (port != 0x3DA && port != 0x3BA) hostpc::NotePoll();
    return value;
}

void OutPort(uint16_t port, uint8_t value) {
    hostpc::Pump();
    if (hostpc::IoDevice* device = hostpc::M().ports[port]) device->Out(port, value);
    hostpc::DeliverInterrupts();
}

InterruptState SaveAndDisableInterrupts() {
    InterruptState saved = hostpc::M().interruptFlag ? hostpc::kFlagInterrupt : 0;
    hostpc::M().interruptFlag = false;
    return saved;
}

void RestoreInterrupts(InterruptState saved) {
    hostpc::M().interruptFlag = (saved & hostpc::kFlagInterrupt) != 0;
    if (hostpc::M().interruptFlag) hostpc::Pump();
}

void EnableInterrupts() {
    hostpc::M().interruptFlag = true;
    hostpc::Pump();
}

VectorAddress GetInterruptVector(uint8_t vector) { return hostpc::M().vectors[vector]; }

void SetInterruptVector(uint8_t vector, VectorAddress address) { hostpc::M().vectors[vector] = address; }

VectorAddress BindInterruptEntry(uint8_t entry, InterruptBody body) {
    if (entry < 1 || entry > hostpc::kEntryCount) return 0;
    hostpc::M().entries[entry - 1] = body;
    return hostpc::EntryAddress(entry);
}

}  // namespace pc
