// Time keeping: the caller's time left, the inactivity limit and the
// once-a-second status-bar refresh, all counted in whole seconds of BIOS
// ticks at exactly 18.2 ticks a second.
#include "kit/control/time_keeping.h"

#include "kit/control/status_bar.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/lifecycle.h"
#include "kit/output/colour_codes.h"
#include "platform/platform.h"

namespace {

constexpr int32_t kIdleLimitSecs = 300;
constexpr int32_t kWarningSecs = 120;
constexpr int32_t kRefreshSecs = 1;

// a - b without wrapping past the ends of the 32-bit range.
int32_t SaturatingSub(int32_t a, int32_t b) {
    int32_t result;
    if (__builtin_sub_overflow(a, b, &result)) return b > 0 ? INT32_MIN : INT32_MAX;
    return result;
}

int32_t SaturatingAdd(int32_t a, int32_t b) {
    int32_t result;
    if (__builtin_add_overflow(a, b, &result)) return b > 0 ? INT32_MAX : INT32_MIN;
    return result;
}

}  // namespace

uint32_t TicksSince(uint32_t stamp) {
    int32_t difference = static_cast<int32_t>(pc::BiosTicks() - stamp);
    // The count went back to 0 at midnight after the stamp was taken.
    if (difference < 0) difference += static_cast<int32_t>(kBiosTicksPerDay);
    return difference < 0 ? 0 : static_cast<uint32_t>(difference);
}

int32_t ElapsedSecs(uint32_t stamp) {
    // d / 18.2 truncated toward zero is d * 5 / 91 truncated. Split so that
    // d * 5 cannot overflow and no 64-bit division is needed; both parts
    // carry the sign of d, so their sum truncates the same way.
    int32_t ticks = static_cast<int32_t>(TicksSince(stamp));
    int32_t quotient = ticks / 91;
    int32_t remainder = ticks % 91;
    return quotient * 5 + remainder * 5 / 91;
}

int32_t TimeLeftSecs() {
    return SaturatingSub(door.doorInfo.timeLeftSecs(), ElapsedSecs(door.sessionStartTicks));
}

int32_t IdleSecsLeft() { return kIdleLimitSecs - ElapsedSecs(door.lastKeyTicks); }

int32_t RefreshSecsLeft() { return kRefreshSecs - ElapsedSecs(door.lastRefreshTicks); }

void AdjustTime(int16_t delta) {
    door.doorInfo.setTimeLeftSecs(SaturatingAdd(door.doorInfo.timeLeftSecs(), delta));
    if (door.doorInfo.statusBarOn()) DrawStatusBar(status_bar_mode::kRefresh);
}

void SuperviseTime() {
    // End of the caller's time.
    if (TimeLeftSecs() <= 0) ShutdownAndExit();

    // The two-minute warning, once until the time rises above it again.
    if (TimeLeftSecs() <= kWarningSecs && !door.timeWarningGiven) {
        door.timeWarningGiven = 1;
        PutColourText("\r\nWarning only 2 minutes left!!!\r\n\n");
    }
    if (TimeLeftSecs() > kWarningSecs && door.timeWarningGiven) door.timeWarningGiven = 0;

    // Inactivity.
    if (IdleSecsLeft() <= 0) ShutdownAndExit();

    // Periodic status-bar refresh.
    if (RefreshSecsLeft() <= 0) {
        if (door.doorInfo.statusBarOn()) DrawStatusBar(status_bar_mode::kRefresh);
        door.lastRefreshTicks = pc::BiosTicks();
    }
}
