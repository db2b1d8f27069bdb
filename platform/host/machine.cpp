// The virtual PC's backplane: clock, I/O bus, interrupt flag and delivery,
// vectors, and the pump that lets devices work on the one foreground thread.
#include "platform/host/machine.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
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
// While the machine runs without waiting, every pollable is served and the
// wake descriptors are looked at this often (machine time).
constexpr uint64_t kBusyRoundNs = 1000000;  // 1 ms
// Real clock: how far the machine's time may lag behind the host's while it
// serves, at their own times, the deadlines that passed while it slept. A
// host that did not run the process for longer loses the rest (the line
// then idles, as it did).
constexpr uint64_t kLongestHoldBackNs = 50000000;  // 50 ms

// The bus: 256 pages of 256 ports, each page allocated when a device is first
// mapped into it. A PC uses three or four pages (8259s, COM ports, video),
// so the table costs a few kilobytes instead of half a megabyte, and a
// lookup stays two loads.
constexpr uint32_t kPortsPerPage = 256;
using PortPage = std::array<IoDevice*, kPortsPerPage>;

struct Machine {
    // Clock.
    bool virtualClock = false;
    uint64_t virtualNowNs = 0;
    uint64_t startNs = 0;      // the host's monotonic clock at the machine's time 0
    int64_t realOffsetNs = 0;  // added to the monotonic clock so switching keeps time continuous
    // Real clock: the machine's time is held (at lastNowNs) while it catches
    // up with deadlines that passed during a sleep: it then moves only from
    // deadline to deadline, as the virtual clock does, and never past the
    // host's time; once nothing more is due before that, it runs with the
    // host's again.
    bool held = false;
    uint64_t heldHostNs = 0;  // the host's time as last asked while held
    uint64_t lastNowNs = 0;   // real clock: NowNs's latest answer
    uint32_t pumpsSinceClock = 0;
    // Bus: one device per port, nullptr = empty bus.
    std::array<std::unique_ptr<PortPage>, 65536 / kPortsPerPage> portPages = {};
    InterruptController* controller = nullptr;
    bool interruptFlag = true;
    VectorAddress vectors[256] = {};
    InterruptBody entries[kEntryCount] = {};
    // Pollables; removed ones become nullptr until the next compaction, so
    // removal during a service round is safe. `ready` runs beside them: the
    // pollable's descriptor was found ready and it has not been served since.
    std::vector<Pollable*> pollables;
    std::vector<uint8_t> ready;
    // No pollable is due before this (0: look again). Lowered by NoteDeadline
    // and refreshed after every service round.
    uint64_t nextDueNs = 0;
    // Real clock: when the next busy round is due (every pollable served,
    // the descriptors looked at).
    uint64_t nextBusyRoundNs = 0;
    // The wait's descriptors and the pollable of each (kept to spare an
    // allocation per wait).
    std::vector<pollfd> fds;
    std::vector<size_t> fdOwners;
    bool pumping = false;
    bool delivering = false;
    uint32_t pollsInARow = 0;
    uint32_t waitsWithoutProgress = 0;
    uint64_t delivered = 0;  // interrupts delivered so far, so a wait can tell one came
    uint64_t deliveredAtLastHalt = 0;  // virtual clock: waits that found a deadline already due
};

// Constant-initialised, so the accessor a port access calls many times
// costs no guard.
constinit Machine gMachine;

inline Machine& M() { return gMachine; }

// The host's monotonic clock when the machine first looked at it.
uint64_t StartNs() {
    if (M().startNs == 0) M().startNs = RealNs();
    return M().startNs;
}

}  // namespace

VectorAddress BiosVector(uint8_t vector) {
    return (static_cast<uint32_t>(kBiosSegment) << 16) | static_cast<uint16_t>(kBiosHandlerBase + vector * 4);
}

namespace {

VectorAddress EntryAddress(int entry) {
    return (static_cast<uint32_t>(kEntrySegmentBase + entry) << 16) | kEntryOffset;
}

void CompactPollables() {
    Machine& m = M();
    size_t kept = 0;
    for (size_t i = 0; i < m.pollables.size(); ++i) {
        if (!m.pollables[i]) continue;
        m.pollables[kept] = m.pollables[i];
        m.ready[kept] = m.ready[i];
        ++kept;
    }
    m.pollables.resize(kept);
    m.ready.resize(kept);
}

uint64_t HostElapsedNs() {
    const uint64_t raw = RealNs();
    if (M().startNs == 0) M().startNs = raw;
    return static_cast<uint64_t>(static_cast<int64_t>(raw - M().startNs) + M().realOffsetNs);
}

void RefreshNextDue() {
    Machine& m = M();
    uint64_t next = UINT64_MAX;
    for (Pollable* p : m.pollables)
        if (p) next = std::min(next, p->NextDeadlineNs());
    m.nextDueNs = next;
}

// Serves the pollables that are due at `nowNs` or whose descriptor was
// ready (`all`: every one), then notes when the next is due.
void ServeRound(uint64_t nowNs, bool all) {
    Machine& m = M();
    m.pumping = true;
    // Index loop: a service may add pollables (they are served next round).
    for (size_t i = 0; i < m.pollables.size(); ++i) {
        Pollable* p = m.pollables[i];
        if (!p) continue;
        if (all || m.ready[i] || p->NextDeadlineNs() <= nowNs) {
            m.ready[i] = 0;
            p->Service(nowNs);
        }
    }
    m.pumping = false;
    CompactPollables();
    RefreshNextDue();
}

// Builds the wait's descriptor list. Each pollable's descriptor is waited on
// for reading while it takes input, for writing while it asks to.
void CollectDescriptors(bool askWritable) {
    Machine& m = M();
    m.fds.clear();
    m.fdOwners.clear();
    for (size_t i = 0; i < m.pollables.size(); ++i) {
        Pollable* p = m.pollables[i];
        if (!p) continue;
        const int fd = p->WakeFd();
        if (fd < 0) continue;
        short events = p->WakeOnReadable() ? POLLIN : 0;
        if (askWritable && p->WakeOnWritable()) events |= POLLOUT;
        if (!events) continue;
        m.fds.push_back(pollfd{fd, events, 0});
        m.fdOwners.push_back(i);
    }
}

// Hands what the poll found to the pollables and marks them for service.
// Returns whether any had input (or a hang-up or error); `writable` tells
// whether any became writable.
bool DistributeReadiness(int ready, bool& writable) {
    Machine& m = M();
    bool input = false;
    writable = false;
    for (size_t i = 0; ready > 0 && i < m.fds.size(); ++i) {
        const short revents = m.fds[i].revents;
        if (!revents) continue;
        if (revents & (POLLIN | POLLHUP | POLLERR)) input = true;
        if (revents & POLLOUT) writable = true;
        const size_t owner = m.fdOwners[i];
        if (owner < m.pollables.size() && m.pollables[owner]) {
            m.pollables[owner]->DescriptorReady(revents);
            m.ready[owner] = 1;
            m.nextDueNs = 0;
        }
    }
    return input;
}

// Real clock, catching up: the held time moves on to `ns` while that is not
// past the host's time; else the machine runs with the host's time again.
void StepHeldClock(uint64_t ns) {
    Machine& m = M();
    if (ns <= m.lastNowNs) return;
    // The host's time is asked only when the step might pass what it was.
    if (ns > m.heldHostNs) m.heldHostNs = HostElapsedNs();
    if (ns <= m.heldHostNs) {
        m.lastNowNs = ns;
    } else {
        m.held = false;
        m.lastNowNs = m.heldHostNs;
    }
}

// Real clock, while the machine runs without waiting: a look at the
// descriptors, so a caller's byte is noticed within a round.
void CheckDescriptors() {
    CollectDescriptors(true);
    if (M().fds.empty()) return;
    const int ready = poll(M().fds.data(), M().fds.size(), 0);
    bool writable = false;
    if (ready > 0) DistributeReadiness(ready, writable);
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

uint64_t RealNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t NowNs() {
    Machine& m = M();
    if (m.virtualClock) return m.virtualNowNs;
    if (!m.held) m.lastNowNs = HostElapsedNs();
    return m.lastNowNs;
}

uint64_t RecentNowNs() {
    Machine& m = M();
    return m.virtualClock ? m.virtualNowNs : m.lastNowNs;
}

bool ClockIsVirtual() { return M().virtualClock; }

void UseVirtualClock(bool enabled) {
    Machine& m = M();
    if (enabled == m.virtualClock) return;
    if (enabled) {
        m.virtualNowNs = NowNs();
        m.virtualClock = true;
        m.held = false;
    } else {
        m.realOffsetNs = static_cast<int64_t>(m.virtualNowNs) - static_cast<int64_t>(RealNs() - StartNs());
        m.virtualClock = false;
        m.lastNowNs = m.virtualNowNs;
    }
}

void AdvanceClockNs(uint64_t ns) {
    if (M().virtualClock) M().virtualNowNs += ns;
}

// ---------------------------------------------------------------------------
// Bus

namespace {

IoDevice* DeviceAt(uint16_t port) {
    const PortPage* page = M().portPages[port / kPortsPerPage].get();
    return page ? (*page)[port % kPortsPerPage] : nullptr;
}

}  // namespace

void MapIo(uint16_t first, uint16_t count, IoDevice* device) {
    Machine& m = M();
    for (uint32_t port = first; port < static_cast<uint32_t>(first) + count && port < 65536; ++port) {
        std::unique_ptr<PortPage>& page = m.portPages[port / kPortsPerPage];
        if (!page) {
            if (!device) continue;
            page = std::make_unique<PortPage>();
            page->fill(nullptr);
        }
        (*page)[port % kPortsPerPage] = device;
    }
}

void UnmapIo(IoDevice* device) {
    for (std::unique_ptr<PortPage>& page : M().portPages) {
        if (!page) continue;
        for (IoDevice*& slot : *page)
            if (slot == device) slot = nullptr;
    }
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
    Machine& m = M();
    if (std::find(m.pollables.begin(), m.pollables.end(), pollable) != m.pollables.end()) return;
    m.pollables.push_back(pollable);
    m.ready.push_back(0);
    m.nextDueNs = 0;
}

void RemovePollable(Pollable* pollable) {
    for (Pollable*& slot : M().pollables)
        if (slot == pollable) slot = nullptr;
    if (!M().pumping) CompactPollables();
}

void NoteDeadline(uint64_t ns) {
    Machine& m = M();
    if (ns < m.nextDueNs) m.nextDueNs = ns;
}

void Pump() {
    Machine& m = M();
    if (!m.pumping) {
        // Port accesses come in runs a few dozen nanoseconds apart: the host
        // clock is asked on every eighth (still many times a microsecond);
        // the others go on the time it last gave. Waits always ask.
        const uint64_t now =
            (m.virtualClock || m.held || (++m.pumpsSinceClock & 7) == 0) ? NowNs() : m.lastNowNs;
        bool all = false;
        if (now >= m.nextBusyRoundNs) {
            // A pollable whose deadline moved without telling, or a
            // descriptor that became ready while nobody waited: seen within
            // a round.
            m.nextBusyRoundNs = now + kBusyRoundNs;
            CheckDescriptors();
            all = true;
        }
        if (all || now >= m.nextDueNs) ServeRound(now, all);
        if (m.interruptFlag && !m.delivering) ServicePendingSignal();
    }
    DeliverInterrupts();
}

void LookRound() {
    Machine& m = M();
    if (m.pumping) return;
    CheckDescriptors();
    ServeRound(NowNs(), true);
    if (m.interruptFlag && !m.delivering) ServicePendingSignal();
    DeliverInterrupts();
}

// The wait behind WaitUntil and Halt. With `wakeOnEvent` it ends early, as
// a halted processor does, when an interrupt was delivered, a wake
// descriptor became ready or a key arrived; devices' own deadlines on the
// way are served either way.
//
// With the real clock the machine sleeps until the next moment something
// must happen in real time (a pollable's NextWakeNs, a descriptor, the
// wait's end). Deadlines that passed meanwhile (a line's frames while its
// output flows) are then served in order, each at its own time: the
// machine's clock is held back while it catches up, and runs with the host's
// again once nothing more is due. So a flowing line costs one wake-up per
// write, not one per frame, and the program sees every frame when it ended.
void Wait(uint64_t deadlineNs, bool wakeOnEvent) {
    Machine& m = M();
    m.pollsInARow = 0;
    const uint64_t deliveredBefore = m.delivered;
    const bool keyBefore = keyboard::KeyPressed();
    Pump();
    // A descriptor that was writable while its pollable still held output
    // after being served would make every round return at once; for a short
    // while such rounds wait for input and deadlines only.
    uint64_t writableQuietUntil = 0;  // RealNs
    for (;;) {
        uint64_t now = NowNs();
        if (now >= deadlineNs) return;
        if (wakeOnEvent && (m.delivered != deliveredBefore || (!keyBefore && keyboard::KeyPressed()))) return;

        if (m.held) {
            // Catching up: on to the next deadline, or back to the host's time.
            if (m.nextDueNs == 0) RefreshNextDue();
            const uint64_t due = std::min(deadlineNs, m.nextDueNs);
            if (due > now) {
                m.waitsWithoutProgress = 0;
            } else if (++m.waitsWithoutProgress >= kMaxWaitsWithoutProgress) {
                m.held = false;  // a device keeps claiming work is due; time moves on anyway
                m.waitsWithoutProgress = 0;
            }
            StepHeldClock(due);
            m.nextDueNs = 0;
            Pump();
            continue;
        }

        uint64_t due = deadlineNs;   // the next deadline of anything
        uint64_t wake = deadlineNs;  // the next one worth waking for
        for (Pollable* p : m.pollables) {
            if (!p) continue;
            due = std::min(due, p->NextDeadlineNs());
            wake = std::min(wake, p->NextWakeNs());
        }

        const bool askWritable = RealNs() >= writableQuietUntil;
        CollectDescriptors(askWritable);

        int ready = 0;
        bool signalled = false;
        if (m.virtualClock) {
            // Real descriptors still count: when one is ready, serve it before time moves.
            ready = m.fds.empty() ? 0 : poll(m.fds.data(), m.fds.size(), 0);
        } else if (due > now) {
            wake = std::max(wake, due);
            uint64_t sleepNs = std::min(wake - now, kLongestRealSleepNs);
            if (!askWritable) sleepNs = std::min(sleepNs, kWritableQuietNs);
            timespec timeout{static_cast<time_t>(sleepNs / 1000000000ull), static_cast<long>(sleepNs % 1000000000ull)};
            ready = ppoll(m.fds.empty() ? nullptr : m.fds.data(), m.fds.size(), &timeout, nullptr);
            signalled = ready < 0 && errno == EINTR;
            // The time slept is served from `now` on, deadline by deadline
            // (a host that did not run the process for long loses the rest).
            const uint64_t host = HostElapsedNs();
            m.held = true;
            m.heldHostNs = host;
            m.lastNowNs = std::max(now, host > kLongestHoldBackNs ? host - kLongestHoldBackNs : 0);
            m.nextBusyRoundNs = host + kBusyRoundNs;
        }
        bool writable = false;
        bool input = DistributeReadiness(ready, writable) || signalled;
        if (writable && !input) writableQuietUntil = RealNs() + kWritableQuietNs;

        if (m.virtualClock && !input) {
            if (due <= now && ++m.waitsWithoutProgress >= kMaxWaitsWithoutProgress) {
                due = deadlineNs;  // a device keeps claiming work is due; time moves on anyway
            }
            if (due == UINT64_MAX) {
                Pump();
                return;  // nothing can ever happen
            }
            if (due > now) {
                m.virtualNowNs = due;
                m.waitsWithoutProgress = 0;
            }
        }
        m.nextDueNs = 0;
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
    // the flag. The real clock moves by itself; the virtual one (and the
    // real one while it is held) is moved to the next device deadline, at
    // most a poll wait ahead.
    m.pollsInARow = 0;
    if (!m.virtualClock && !m.held) return;
    const uint64_t now = NowNs();
    uint64_t target = now + kPollWaitNs;
    for (Pollable* p : m.pollables)
        if (p) target = std::min(target, std::max(p->NextDeadlineNs(), now + 1));
    if (m.virtualClock)
        m.virtualNowNs = target;
    else
        StepHeldClock(target);
    m.nextDueNs = 0;
    Pump();
}

void ResetBus() {
    Machine& m = M();
    for (std::unique_ptr<PortPage>& page : m.portPages) page.reset();
    m.controller = nullptr;
    m.interruptFlag = true;
    for (int v = 0; v < 256; ++v) m.vectors[v] = BiosVector(static_cast<uint8_t>(v));
    std::fill(std::begin(m.entries), std::end(m.entries), nullptr);
    m.pollables.clear();
    m.ready.clear();
    m.nextDueNs = 0;
    m.nextBusyRoundNs = 0;
    m.held = false;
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
    hostpc::IoDevice* device = hostpc::DeviceAt(port);
    uint8_t value = device ? device->In(port) : 0xFF;
    // The display status register moves by itself on every read (a retrace
    // wait is not a stalled loop); every other read counts as a poll.
    if (port != 0x3DA && port != 0x3BA) hostpc::NotePoll();
    return value;
}

void OutPort(uint16_t port, uint8_t value) {
    hostpc::Pump();
    if (hostpc::IoDevice* device = hostpc::DeviceAt(port)) device->Out(port, value);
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
