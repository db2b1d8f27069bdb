// The virtual PC's backplane: the clock, the I/O bus, the processor's
// interrupt flag and interrupt delivery, and the loop that lets devices and
// transports do their work on the one foreground thread.
//
// Device models (UART, 8259s, CGA status port) attach here; the platform
// calls of platform/platform.h are implemented on top of it.
#pragma once

#include <cstdint>

namespace hostpc {

// ---------------------------------------------------------------------------
// Clock. Nanoseconds since the machine started. Real time by default (held
// back a little while the machine serves, each at its own time, deadlines
// that passed while it slept: see WaitUntil); a virtual clock (tests, HOSTPC_CLOCK=virtual) moves only when told to, or
// when the program waits (delays and idle waits jump to their deadline).
uint64_t NowNs();
// NowNs as last read (every platform entry reads it): the time a device
// register access happens at, without asking the host clock again.
uint64_t RecentNowNs();
bool ClockIsVirtual();
void UseVirtualClock(bool enabled);
void AdvanceClockNs(uint64_t ns);  // virtual clock only
// The host's monotonic clock, whatever the machine's clock does: for what
// happens in the world's time (a caller's patience, a terminal's redraws).
uint64_t RealNs();

// ---------------------------------------------------------------------------
// I/O bus.
class IoDevice {
public:
    virtual ~IoDevice() = default;
    virtual uint8_t In(uint16_t port) = 0;
    virtual void Out(uint16_t port, uint8_t value) = 0;
};
// Ports first..first+count-1 go to the device; an unmapped port reads FFh
// and ignores writes, as an empty ISA bus does.
void MapIo(uint16_t first, uint16_t count, IoDevice* device);
void UnmapIo(IoDevice* device);

// ---------------------------------------------------------------------------
// Interrupts. The 8259 pair registers itself as the controller; the machine
// asks it for a vector whenever the processor's interrupt flag is set.
class InterruptController {
public:
    virtual ~InterruptController() = default;
    // The processor's acknowledge cycle: when an unmasked request is
    // pending, take it in service and give its vector.
    virtual bool Acknowledge(uint8_t& vector) = 0;
};
void SetInterruptController(InterruptController* controller);
bool InterruptsEnabled();

// ---------------------------------------------------------------------------
// Devices and transports that have work to do as time passes or when a
// file descriptor becomes ready.
//
// Service is called when the pollable's deadline has come (in order with
// every other deadline, each at its own time), when its descriptor was found
// ready, and, with the real clock, at least once a millisecond while the
// machine runs without waiting. A deadline that moves earlier outside
// Service (a register write, bytes handed in) is told with NoteDeadline.
class Pollable {
public:
    virtual ~Pollable() = default;
    // Do what is due at `nowNs`: move bytes, change modem lines, raise IRQs.
    virtual void Service(uint64_t nowNs) = 0;
    // The next moment something is due, or UINT64_MAX.
    virtual uint64_t NextDeadlineNs() { return UINT64_MAX; }
    // The next moment the machine must be awake for it in real time, because
    // the program or the far side of a line would notice a later service,
    // or UINT64_MAX. Deadlines before it may be served late, at their own
    // times, when the machine wakes (a line's frames while its output
    // flows). By default every deadline is worth waking for.
    virtual uint64_t NextWakeNs() { return NextDeadlineNs(); }
    // A descriptor whose readiness should wake an idle wait, or -1.
    virtual int WakeFd() { return -1; }
    // Whether the descriptor is waited on for reading (a line whose caller's
    // bytes are backed up is not).
    virtual bool WakeOnReadable() { return true; }
    // Whether the descriptor is waited on for writing as well.
    virtual bool WakeOnWritable() { return false; }
    // The descriptor was found ready (poll's revents); Service follows.
    virtual void DescriptorReady(short revents) { (void)revents; }
};
void AddPollable(Pollable* pollable);
void RemovePollable(Pollable* pollable);
// A pollable's next deadline is now at most `ns`.
void NoteDeadline(uint64_t ns);

// Services the pollables that are due and, while interrupts are enabled,
// delivers pending interrupts to their vectors. Called on every platform
// entry, so the foreground sees the hardware move as it would on a PC.
void Pump();
// A look round without waiting: the wake descriptors are looked at and
// every pollable is served, then pending interrupts are delivered (what a
// platform entry does for what is due, and a running machine does at least
// once a millisecond for everything). For tests that let the door run a step.
void LookRound();
// Lets the machine run until `deadlineNs`: sleeps on the wake descriptors
// and pumps at every pollable's deadline and whenever a descriptor is ready
// (with the virtual clock: jumps from deadline to deadline).
void WaitUntil(uint64_t deadlineNs);

// Handler registry behind interrupt vectors: a vector value made by
// BindInterruptEntry runs that body; other values (the BIOS's own) acknowledge
// the controller and return.
void RunVector(uint8_t vector);

}  // namespace hostpc
