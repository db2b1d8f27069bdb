/*
 * Turns what a drop file's reader gathered into the record a door works with, and afterwards works
 * out the time left to hand back to the host. Values are clamped on the way in, so the record may
 * hold less time than the host gave; the way back therefore applies only the door's change to the
 * host's own figure.
 */
#include "tools/tqnode/dropfiles/host_call.h"

#include <algorithm>
#include <cstring>

#include "tools/tqnode/dropfiles/default_records.h"

namespace tqnode {
namespace {

uint64_t DoubleBits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

}  // namespace

// Clamped while still 64 bits wide, so a huge count becomes kMostCount instead of wrapping; a
// negative one becomes 0.
int32_t CountOf(int64_t value) { return static_cast<int32_t>(std::clamp<int64_t>(value, 0, kMostCount)); }

DoorInfo HostCallRecord(const HostCall& call) {
    DoorInfo record;  // every byte zero: no ratio, no conference access, no counts, no flags
    record.setUserName(ToText(call.name));
    record.setUserLocation(ToText(call.location));
    record.setConfAccess(ToText(call.confAccess));
    record.setRatioType(kRatioDisabled);
    record.setSecurityLevel(static_cast<uint8_t>(std::clamp(call.securityLevel, 0, 255)));
    record.setTimesOn(call.timesOn);
    record.setUploadCount(call.uploadCount);
    record.setDownloadCount(call.downloadCount);
    record.setUploadBytesBits(DoubleBits(call.uploadBytes));
    record.setDownloadBytesBits(DoubleBits(call.downloadBytes));
    record.setByteLimit(call.byteLimit);
    record.setMessagesPosted(call.messagesPosted);
    record.setLastDateOn(ToText(call.lastDateOn));
    record.setLastTimeOn(ToText(call.lastTimeOn));
    record.setTimeLeftSecs(static_cast<int32_t>(std::clamp<int64_t>(call.secondsLeft, 0, kMostSecondsLeft)));
    record.setGraphics(ToText(call.ansi ? "ANS" : "ASC"));
    record.localMode() = call.line.kind == FileLine::Kind::Local ? 1 : 0;
    record.setBaudRate(call.baud > 0 ? call.baud : 38400);
    record.sysopAvailable() = call.sysopAvailable ? 1 : 0;
    record.statusBarOn() = 1;  // the sysop's own bar: the caller never sees it
    return record;
}

int64_t SecondsLeftAfter(const HostCall& call, const DoorInfo& before, const DoorInfo& after) {
    // Widened before subtracting, so the difference cannot overflow.
    int64_t change = static_cast<int64_t>(after.timeLeftSecs()) - before.timeLeftSecs();
    // With 5000 from the host and a record going from 3600 to 3000, 4400 is left. Figures above
    // half the 64-bit range stay untouched, which also rules out overflow.
    int64_t left = call.secondsLeft > INT64_MAX / 2 ? call.secondsLeft : call.secondsLeft + change;
    return std::max<int64_t>(0, left);
}

}  // namespace tqnode
