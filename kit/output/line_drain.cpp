// Waiting for the caller's line to take the queued output.
#include "kit/output/line_drain.h"

#include <cstdint>

#include "common/text.h"
#include "kit/control/time_keeping.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/lifecycle.h"
#include "kit/output/sysop_notice.h"
#include "platform/platform.h"
#include "serial/port.h"
#include "serial/port_status.h"

namespace {

constexpr uint16_t kDrainTicks = 100;  // about 5.5 seconds
// Full-buffer waits in a row in which not one byte left: the line is dead.
constexpr uint8_t kStalledDrainLimit = 3;
// The shutdown's margin over the line time: the old fixed bound of the
// drain, so that a line slower than its rate (a far side that reads late)
// is never given less time than before.
constexpr uint32_t kMarginTicks = kDrainTicks;
// Ticks per second (18.2) as a fraction.
constexpr uint32_t kTicksPerSecondTimes5 = 91;
constexpr int32_t kSlowestBaud = 110;

uint16_t QueuedBytes() {
    uint16_t inFree = 0, outFree = 0, inUsed = 0, outUsed = 0;
    PortBufferCounts(door.port, inFree, outFree, inUsed, outUsed);
    return outUsed;
}

// Ticks the line needs for `bytes` characters at its rate and format,
// rounded up.
uint32_t LineTicks(uint16_t bytes) {
    int32_t baud = 0;
    uint8_t parity = 0, dataBits = 0, stopBits = 0;
    PortGetLine(door.port, baud, parity, dataBits, stopBits, false);
    if (baud < kSlowestBaud) baud = kSlowestBaud;
    const uint32_t bitsPerChar = 1u + dataBits + stopBits + (parity != 0 ? 1u : 0u);
    const uint32_t bits = uint32_t{bytes} * bitsPerChar;
    const uint32_t divisor = 5u * static_cast<uint32_t>(baud);
    return (bits * kTicksPerSecondTimes5 + divisor - 1) / divisor;
}

[[noreturn]] void EndForDeadLine() {
    Text notice(door.portKind == PortKind::kFossil ? "Door ended: FOSSIL port COM" : "Door ended: COM");
    notice.Append(IntToText(door.comIndex + 1));
    notice.Append(door.portKind == PortKind::kFossil ? " takes no output - check the FOSSIL driver"
                                                     : " takes no output - check the port's IRQ and vector settings");
    PostSysopNotice(notice);
    ShutdownAndExit();
}

}  // namespace

void DrainBeforeQueueing() {
    PrepareToWait();
    PortDrainOut(door.port, kDrainTicks);
}

void NoteLineAfterDrain(uint16_t putStatus) {
    if (putStatus % port_status::kReportedOffset != port_status::kBufferOverflow) {
        door.stalledDrains = 0;
        return;
    }
    if (++door.stalledDrains >= kStalledDrainLimit) EndForDeadLine();
}

void DrainAtShutdown() {
    // Nobody is there to receive it, or the line takes nothing. The door's
    // own finding: the record's carrierLost may come from an earlier call.
    if (door.carrierDropped || door.stalledDrains >= kStalledDrainLimit) return;
    const uint16_t queued = QueuedBytes();
    if (queued == 0) return;
    const uint32_t limit = LineTicks(queued) + kMarginTicks;
    const uint32_t start = pc::BiosTicks();
    // A line whose carrier is already down here never had one the door saw
    // (a door that never polls, a cable without DCD): only the time counts.
    const bool watchCarrier = PortCarrier(door.port);
    while (QueuedBytes() != 0 && (!watchCarrier || PortCarrier(door.port)) && TicksSince(start) < limit)
        PortDrainOut(door.port, 1);
}
