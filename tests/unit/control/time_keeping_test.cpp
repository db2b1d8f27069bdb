// The door's three clocks and the supervision that runs in every poll.
#include <climits>

#include "control_fixture.h"
#include "kit/control/input.h"
#include "kit/control/time_keeping.h"

namespace control_test {
namespace {

constexpr uint32_t kDay = 1573040;
const char* const kWarning = "\r\nWarning only 2 minutes left!!!\r\n\n";

struct ElapsedCase {
    const char* name;
    uint32_t stamp;
    uint32_t now;
    int32_t seconds;  // d / 18.2, truncated
};

class ElapsedSecsTest : public ControlFixture, public testing::WithParamInterface<ElapsedCase> {};

TEST_P(ElapsedSecsTest, CountsWholeSecondsOfTicks) {
    const ElapsedCase& c = GetParam();
    hostpc::test::SetBiosTicks(c.now);
    EXPECT_EQ(ElapsedSecs(c.stamp), c.seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Ticks, ElapsedSecsTest,
    testing::Values(ElapsedCase{"Zero", 1000, 1000, 0},
                    ElapsedCase{"EighteenTicksAreNoSecond", 1000, 1018, 0},
                    ElapsedCase{"NineteenTicksAreOne", 1000, 1019, 1},
                    ElapsedCase{"NinetyOneTicksAreFive", 0, 91, 5},
                    ElapsedCase{"OverAnHour", 500, 500 + 66700, 3664},
                    ElapsedCase{"AlmostADay", 0, kDay - 1, 86430},
                    // 10 ticks before midnight to 9 after: 19 ticks.
                    ElapsedCase{"AcrossMidnight", kDay - 10, 9, 1},
                    ElapsedCase{"AnHourAcrossMidnight", kDay - 700, 66000, 3664}),
    [](const testing::TestParamInfo<ElapsedCase>& info) { return std::string(info.param.name); });

TEST_F(ControlFixture, ClocksCountDownFromTheirStamps) {
    door.doorInfo.setTimeLeftSecs(100);
    SetTicksAfterStart(182);  // 10 seconds
    EXPECT_EQ(TimeLeftSecs(), 90);
    EXPECT_EQ(IdleSecsLeft(), 290);
    EXPECT_EQ(RefreshSecsLeft(), -9);
}

TEST_F(ControlFixture, TimeLeftNeverWrapsAround) {
    // Taking time from a caller already at the bottom must not hand out
    // two billion seconds, nor adding time at the top end the door.
    door.doorInfo.setTimeLeftSecs(INT32_MIN + 5);
    SetTicksAfterStart(TicksFor(10));
    EXPECT_EQ(TimeLeftSecs(), INT32_MIN);
    AdjustTime(-300);
    EXPECT_EQ(door.doorInfo.timeLeftSecs(), INT32_MIN);
    door.doorInfo.setTimeLeftSecs(INT32_MAX - 100);
    AdjustTime(300);
    EXPECT_EQ(door.doorInfo.timeLeftSecs(), INT32_MAX);
}

TEST_F(ControlFixture, TimeLeftCarriesAcrossMidnight) {
    hostpc::test::SetBiosTicks(kDay - TicksFor(60));
    door.sessionStartTicks = pc::BiosTicks();
    door.doorInfo.setTimeLeftSecs(600);
    hostpc::test::SetBiosTicks(TicksFor(60));  // two minutes later, after midnight
    EXPECT_EQ(TimeLeftSecs(), 480);
}

TEST_F(ControlFixture, WarningComesOnceAndAgainAfterTheSysopAddsTime) {
    StartCapture();
    door.doorInfo.setTimeLeftSecs(100);
    PollKey();
    PollKey();
    EXPECT_EQ(CountOf(Captured(), kWarning), 1u) << "warned at the first poll, once";
    EXPECT_TRUE(door.timeWarningGiven);

    hostpc::keyboard::PushExtendedKey(73);  // PgUp: five minutes more
    PollKey();
    EXPECT_EQ(door.doorInfo.timeLeftSecs(), 400);
    EXPECT_FALSE(door.timeWarningGiven) << "above two minutes again";

    // Run down to 120 seconds left: the warning comes a second time.
    SetTicksAfterStart(TicksFor(400 - 120));
    door.lastKeyTicks = pc::BiosTicks();
    PollKey();
    PollKey();
    EXPECT_EQ(CountOf(Captured(), kWarning), 2u);
}

// The ways supervision ends a door, each through the normal shutdown with
// the time left written back.
struct EndCase {
    const char* name;
    int32_t timeLeft;
    uint32_t ticksAfterStart;  // the clock at the poll
    uint32_t ticksKeyAfterStart;  // the last key
    std::vector<uint8_t> scan;  // a sysop key in the poll, if any
    bool ends;
    int32_t writtenBack;  // time left in the drop file: start - elapsed + sysop's change
};

class SupervisionEnds : public ControlFixture, public testing::WithParamInterface<EndCase> {};

TEST_P(SupervisionEnds, TheDoorAtThePoll) {
    const EndCase& c = GetParam();
    door.doorInfo.setTimeLeftSecs(c.timeLeft);
    SetTicksAfterStart(c.ticksKeyAfterStart);
    door.lastKeyTicks = door.lastRefreshTicks = pc::BiosTicks();
    SetTicksAfterStart(c.ticksAfterStart);
    for (uint8_t s : c.scan) hostpc::keyboard::PushExtendedKey(s);
    int polls = 0;
    int code = Run([&] { ++polls, PollKey(); });
    if (!c.ends) {
        EXPECT_EQ(code, -1) << "the door must go on";
        return;
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(polls, 1);
    DoorInfo written;
    ASSERT_TRUE(ReadDropFile(written)) << "drop file written back";
    EXPECT_EQ(written.timeLeftSecs(), c.writtenBack);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SupervisionEnds,
    testing::Values(EndCase{"NoTimeAtStart", 0, 0, 0, {}, true, 0},
                    EndCase{"NegativeTimeAtStart", -5, 0, 0, {}, true, -5},
                    EndCase{"TimeUsedUp", 60, TicksFor(60), TicksFor(60), {}, true, 0},
                    EndCase{"PgDnBelowFiveMinutes", 299, 0, 0, {81}, true, -1},
                    EndCase{"PgDnWithMoreThanFiveMinutes", 301, 0, 0, {81}, false, 0},
                    EndCase{"IdleFiveMinutes", 3600, 5460, 0, {}, true, 3300},         // 5460 ticks: 300 s
                    EndCase{"IdleJustUnderFiveMinutes", 3600, 5459, 0, {}, false, 0},  // 299 s
                    // Function keys are no keys for the inactivity limit.
                    EndCase{"IdleWithAFunctionKey", 3600, 5460, 0, {63}, true, 3300}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(ControlFixture, APlainKeyRenewsTheInactivityLimit) {
    SetTicksAfterStart(5000);
    hostpc::keyboard::PushKey('k');
    EXPECT_EQ(PollKey(), 'k');
    EXPECT_EQ(door.lastKeyTicks, kStartTicks + 5000);
    SetTicksAfterStart(5000 + 5459);
    EXPECT_EQ(Run([] { PollKey(); }), -1) << "299 seconds after the key";
}

TEST_F(ControlFixture, ChatKeepsInactivityAwayButNotTheEndOfTime) {
    // Nobody types during a chat: the door does not end after five minutes
    // but when the caller's 15 minutes are used up.
    door.doorInfo.setTimeLeftSecs(900);
    hostpc::keyboard::PushExtendedKey(59);  // F1
    EXPECT_EQ(Run([] { PollKey(); }), 0);
    DoorInfo written;
    ASSERT_TRUE(ReadDropFile(written));
    EXPECT_LE(written.timeLeftSecs(), 0);
    EXPECT_GE(ElapsedSecs(kStartTicks), 900);
}

struct RefreshCase {
    const char* name;
    bool barOn;
    bool nameEmpty;
    const char* timeField;  // columns 43 to 59 of row 1 after the refresh; Z: not drawn
};

class PeriodicRefresh : public ControlFixture, public testing::WithParamInterface<RefreshCase> {};

TEST_P(PeriodicRefresh, RedrawsTimeLeftOnceASecond) {
    const RefreshCase& c = GetParam();
    if (c.nameEmpty) door.doorInfo.setUserName("");
    door.doorInfo.statusBarOn() = c.barOn ? 1 : 0;
    door.doorInfo.setTimeLeftSecs(600);
    for (uint8_t column = 43; column <= 59; ++column)
        pc::StoreVideoCell(0xB800, static_cast<uint16_t>((column - 1) * 2), 0x0700 | 'Z');
    SetTicksAfterStart(TicksFor(61));  // 539 seconds left: 8 minutes
    SuperviseTime();
    EXPECT_EQ(ScreenText(1, 43, 17), c.timeField);
    EXPECT_EQ(door.lastRefreshTicks, kStartTicks + TicksFor(61)) << "renewed whether or not the bar is shown";
}

INSTANTIATE_TEST_SUITE_P(Bar, PeriodicRefresh,
                         testing::Values(RefreshCase{"Shown", true, false, "Left: 8          "},
                                         RefreshCase{"Hidden", false, false, "ZZZZZZZZZZZZZZZZZ"},
                                         RefreshCase{"EmptyNameNoTime", true, true, "ZZZZZZZZZZZZZZZZZ"}),
                         [](const testing::TestParamInfo<RefreshCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace control_test
