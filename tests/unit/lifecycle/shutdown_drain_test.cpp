// The shutdown's wait for the queued output, on a paced 300-baud line:
// it lasts as long as the bytes need at the line's rate, and on a line that
// takes nothing no longer than that and 100 ticks; it ends at once when the
// caller hangs up.
#include <memory>

#include "../control/control_fixture.h"
#include "kit/control/input.h"
#include "kit/output/output.h"

namespace control_test {
namespace {

constexpr int32_t kBaud = 300;
constexpr uint32_t kQueued = 1000;  // the session's whole output buffer
// 1000 characters of 10 bits at 300 baud: 33.3 seconds, 606.7 ticks.
constexpr uint32_t kLineTicks = 607;

struct DrainCase {
    const char* name;
    uint8_t irq;             // the IRQ the door is told; the UART is on 4
    uint64_t hangupAfterMs;  // 0: the caller stays
    bool dcd;                // the line has a carrier at all
    bool carrierLost;        // the door ends for carrier loss, found by the input poll
    bool recordCarrierLost;  // the BBS's record arrives saying so (an earlier call's)
    bool foundDead;          // the session ended for a line that took nothing
    uint32_t minTicks, maxTicks;
    bool everythingSent;
};

class ShutdownDrain : public ControlFixture, public testing::WithParamInterface<DrainCase> {};

TEST_P(ShutdownDrain, WaitsForTheLineAndNoLonger) {
    const DrainCase& c = GetParam();
    hostpc::test::UartTestOptions line;  // paced
    line.connected = c.dcd;
    caller_ = std::make_unique<hostpc::test::UartTestPort>(0x3F8, 4, line);
    PortLayerInit();
    UartDriverInit();
    door.doorInfo.localMode() = 0;
    door.nodeConfig.setComPort(1);
    PortSetResources(0, 0, c.irq, 0);
    PortOpen(door.port, 0, 1000, 1000);
    ASSERT_EQ(PortStatus, 0);
    PortSetLine(door.port, kBaud, 0, 8, 1);
    PortClearOptions(door.port, 0x30);  // as the door: the close leaves the UART as it is
    const std::string text(250, 'x');
    for (uint32_t i = 0; i < kQueued / text.size(); ++i) SendRemote(MakeText(text));
    if (c.hangupAfterMs) HangUpAfterNs(c.hangupAfterMs * 1'000'000);

    door.doorInfo.carrierLost() = c.recordCarrierLost;
    if (c.foundDead) door.stalledDrains = 3;
    const uint32_t start = pc::BiosTicks();
    EXPECT_EQ(Run([&] {
                  if (c.carrierLost) PollKey();  // finds the carrier gone and ends the door
                  ShutdownAndExit();
              }),
              0);
    const uint32_t waited = pc::BiosTicks() - start;
    EXPECT_GE(waited, c.minTicks);
    EXPECT_LE(waited, c.maxTicks);
    // The UART shifts out what it holds after the close, as a real one does.
    hostpc::AdvanceClockNs(100'000'000);
    hostpc::Pump();
    EXPECT_EQ(caller_->TransmittedText().size() == kQueued, c.everythingSent) << caller_->TransmittedText().size();
    EXPECT_EQ(door.port, nullptr) << "closed after the wait";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ShutdownDrain,
    testing::Values(DrainCase{"AllQueuedBytesReachTheCaller", 4, 0, true, false, false, false, kLineTicks - 2, kLineTicks + 3,
                              true},
                    DrainCase{"CallerHangsUpDuringTheWait", 4, 2000, true, false, false, false, 36, 40, false},
                    // A line without DCD (a door that never polls does not notice).
                    DrainCase{"LineWithoutCarrierCountsTheTimeOnly", 4, 0, false, false, false, false, kLineTicks - 2,
                              kLineTicks + 3, true},
                    DrainCase{"NoWaitAfterCarrierLoss", 4, 0, false, true, false, false, 0, 1, false},
                    // The carrier lost in the record is the BBS's byte, not this call's.
                    DrainCase{"ARecordSayingCarrierLostStillGetsItsWait", 4, 0, true, false, true, false, kLineTicks - 2,
                              kLineTicks + 3, true},
                    // IRQ 3 masked for a UART on IRQ 4: one byte leaves, then nothing.
                    DrainCase{"LineThatTakesNothing", 3, 0, true, false, false, false, kLineTicks + 100, kLineTicks + 103,
                              false},
                    DrainCase{"NoWaitOnALineFoundTakingNothing", 3, 0, true, false, false, true, 0, 1, false}),
    [](const testing::TestParamInfo<DrainCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace control_test
