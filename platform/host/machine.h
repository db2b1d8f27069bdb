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
// Clock. Nanoseconds since the machine started. Real time by default; a
// virtual clock (tests, HOSTPC_CLOCK=virtual) moves only when told to, or
// when the program waits (delays and idle waits jump to their deadline).
uint64_t NowNs();
bool ClockIsVirtual();
void UseVirtualClock(bool enabled);
void AdvanceClockNs(uint64_t ns);  // virtual clock only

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
class Pollable {
public:
    virtual ~Pollable() = default;
    // Do what is due at `nowNs`: move bytes, change modem lines, raise IRQs.
    virtual void Service(uint64_t nowNs) = 0;
    // The next moment something is due, or UINT64_MAX.
    virtual uint64_t NextDeadlineNs() { return UINT64_MAX; }
    // A descriptor whose readiness should wake an idle wait, or -1.
    virtual int WakeFd() { return -1; }
    // Whether the descriptor is waited on for writing as well as reading.
    virtual bool WakeOnWritable() { return false; }
};
void AddPollable(Pollable* pollable);
void RemovePollable(Pollable* pollable);

// Services every pollable and, while interrupts are enabled, delivers
// pending interrupts to their vectors. Called on every platform entry, so the
// foreground sees the hardware move as it would on a PC.
void Pump();
// Lets the machine run until `deadlineNs`: sleeps on the wake descriptors
// and pumps at every pollable's deadline and whenever a descriptor is ready
// (with the virtual clock: jumps from deadline to deadline).
void WaitUntil(uint64_t deadlineNs);

// Handler registry behind interrupt vectors: a vector value made by
// BindInterruptEntry runs that body; other values (the BIOS's own) acknowledge
// the controller and return.
void RunVector(uint8_t vector);

}  // namespace hostpc
