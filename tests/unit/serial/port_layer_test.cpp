// The port layer: slot defaults, error reporting, the tick timer, the drain,
// option clearing and the carrier as the handler last saw it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "serial/uart_registers.h"
#include "tests/unit/serial/serial_fixture.h"

namespace serial_test {
namespace {

using namespace port_status;

// ---------------------------------------------------------------------------
// Before the UART driver installs itself every slot but 18 reports 8905 and
// returns 0.
struct SlotCase {
    const char* name;
    // Procedures are wrapped to return 0, so one check serves them and the functions alike.
    std::function<uint32_t()> call;  // the returned value, 0 for procedures
};

TEST(PortDispatchDefaults, EverySlotButReportErrorSaysNotSupported) {
    hostpc::test::ResetMachine();
    PortLayerInit();
    // Stays null throughout: the defaults must report without looking at the port.
    ComPort* port = nullptr;
    UartState state{};
    // The 7s and the true flags are values a default would disturb if it filled in its output
    // parameters; they are compared after the loop.
    int32_t baud = 7;
    uint8_t a = 7, b = 7, c = 7, ch = 7;
    bool dtr = true, rts = true;
    uint16_t w = 7, x = 7, y = 7, z = 7;
    const SlotCase cases[] = {
        {"0 open line", [&] { PortDispatch.openLine(port, 0, 9600, 0, 8, 1, 100, 100, 0x77); return 0u; }},
        {"1 open", [&] { PortDispatch.open(port, 0, 100, 100); return 0u; }},
        {"2 close", [&] { PortDispatch.close(port); return 0u; }},
        {"3 set line", [&] { PortDispatch.setLine(port, 9600, 0, 8, 1); return 0u; }},
        {"4 get line", [&] { PortDispatch.getLine(port, baud, a, b, c, true); return 0u; }},
        {"5 set modem lines", [&] { PortDispatch.setModemLines(port, true, true); return 0u; }},
        {"6 get modem lines", [&] { PortDispatch.getModemLines(port, dtr, rts); return 0u; }},
        {"7 get char", [&] { PortDispatch.getChar(port, ch); return 0u; }},
        {"8 peek char", [&] { PortDispatch.peekChar(port, ch, 1); return 0u; }},
        {"9 put char", [&] { PortDispatch.putChar(port, 'x'); return 0u; }},
        {"10 kick send", [&] { PortDispatch.kickSend(port); return 0u; }},
        {"11 char ready", [&] { return uint32_t{PortDispatch.charReady(port)}; }},
        {"12 out ready", [&] { return uint32_t{PortDispatch.outReady(port)}; }},
        {"13 send break", [&] { PortDispatch.sendBreak(port); return 0u; }},
        {"14 activate", [&] { PortDispatch.activate(port, true); return 0u; }},
        {"15 deactivate", [&] { PortDispatch.deactivate(port, true); return 0u; }},
        {"16 save uart", [&] { PortDispatch.saveUart(port, state); return 0u; }},
        {"17 restore uart", [&] { PortDispatch.restoreUart(port, state); return 0u; }},
        {"19 read line status", [&] { return uint32_t{PortDispatch.readLineStatus(port)}; }},
        {"20 modem status", [&] { return uint32_t{PortDispatch.modemStatus(port)}; }},
        {"21 set hardware flow", [&] { PortDispatch.setHardwareFlow(port, true, 80, 20, 8); return 0u; }},
        {"22 hardware flow state", [&] { return uint32_t{PortDispatch.hardwareFlowState(port)}; }},
        {"23 set software flow", [&] { PortDispatch.setSoftwareFlow(port, true, 80, 20, 1); return 0u; }},
        {"24 software flow state", [&] { return uint32_t{PortDispatch.softwareFlowState(port)}; }},
        {"25 set flow chars", [&] { PortDispatch.setFlowChars(port, 1, 2, true); return 0u; }},
        {"26 buffer counts", [&] { PortDispatch.bufferCounts(port, w, x, y, z); return 0u; }},
        {"27 flush", [&] { PortDispatch.flush(port, true, true); return 0u; }},
        {"28 set resources", [&] { PortDispatch.setResources(0, 0x1234, 5, 0x0D); return 0u; }},
        {"output hook", [&] { PortOutputHook(port, 'x'); return 0u; }},
    };
    for (const SlotCase& c : cases) {
        // Cleared before each call, so a slot that reports nothing fails here and does not pass on
        // the code left by the one before.
        PortStatus = 0;
        EXPECT_EQ(c.call(), 0u) << c.name;
        EXPECT_EQ(PortStatus, kNotSupported) << c.name;
    }
    // Nothing was changed by the defaults.
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(baud, 7);
    EXPECT_EQ(ch, 7);
    EXPECT_TRUE(dtr);
    EXPECT_EQ(w, 7);
    // Slot 18 is the real report procedure from the start.
    PortStatus = 0;
    // With no port there are no flags or error procedure to consult, and the code goes into
    // PortStatus as it is.
    PortDispatch.reportError(nullptr, 12345);
    EXPECT_EQ(PortStatus, 12345);
    // The driver then replaces every default.
    UartDriverInit();
    PortStatus = 0;
    // A call that gave kNotSupported in the loop now leaves 0, which shows that the slot was taken
    // over by the driver.
    PortDispatch.setResources(0, 0, 0, 0);
    EXPECT_EQ(PortStatus, 0);
}

// ---------------------------------------------------------------------------
// The reporting convention through an open port whose output ring is full.
uint16_t seenCode = 0;
void* seenData = nullptr;
// The code arrives by reference, so a procedure can write to it. The odd value put there lets the
// test see whether that write reaches PortStatus.
void RecordingErrorProc(void* errorData, uint16_t& code) {
    seenData = errorData;
    seenCode = code;
    code = 4711;  // not copied back into PortStatus
}

class ReportTest : public SerialTest {};

// The reported form is the plain code plus 10000: a full output ring is 2921 with plainCodes set
// and 12921 without. The error procedure is given the reported form, and PortStatus keeps 12921
// although the procedure overwrites its argument with 4711.
TEST_F(ReportTest, FullOutputRingIsReportedInTheFormTheFlagsAsk) {
    struct Case {
        const char* name;
        bool plainCodes;
        bool errorProc;
        uint16_t expected;
    };
    const Case cases[] = {
        {"reported form", false, false, 12921},
        {"plain codes", true, false, 2921},
        {"error procedure sees the code, its change is dropped", false, true, 12921},
    };
    AddUart(kCom1);
    for (const Case& c : cases) {
        // A reference to the fixture's own slot, so PortClose at the end of the loop works on the
        // variable that TearDown later tests for null. The third argument makes the output ring 10
        // bytes long.
        ComPort*& port = Open(0, 100, 10);
        ASSERT_NE(port, nullptr) << c.name;
        // Without the hold the UART would take bytes out while the loop is filling the ring, and
        // the eleventh byte could still find room.
        PortSetHardwareFlow(port, true, 80, 20, hardware_flow::kGateCts | hardware_flow::kCtsInverted);  // holds
        int marker = 0;
        seenCode = 0;
        port->plainCodes = c.plainCodes;
        if (c.errorProc) {
            port->errorProc = RecordingErrorProc;
            port->errorData = &marker;
        }
        // Ten bytes fill the ring exactly and none of them may report an error; the next one is
        // the first that does not fit.
        for (int i = 0; i < 10; ++i) PortPutChar(port, 'a');
        EXPECT_EQ(PortStatus, 0) << c.name;
        PortPutChar(port, 'b');
        EXPECT_EQ(PortStatus, c.expected) << c.name;
        if (c.errorProc) {
            EXPECT_EQ(seenCode, 12921) << c.name;
            EXPECT_EQ(seenData, &marker) << c.name;
        }
        PortClose(port);
    }
}

// ---------------------------------------------------------------------------
// The tick timer, with the midnight rule.
TEST(TickTimer, ExpiresAfterItsTicksAlsoAcrossMidnight) {
    struct Case {
        const char* name;
        uint32_t startTicks;
        int32_t ticks;
        uint32_t nowTicks;
        bool expired;
    };
    // A timer expires once the tick count has gone past start plus length, not when it reaches it:
    // 1000 + 100 is still running at 1100 and over at 1101. A day has 1573040 ticks, so 1572990 +
    // 100 = 1573090 falls at tick 50 of the next day, and the timer is over at 51.
    const Case cases[] = {
        {"before the end", 1000, 100, 1099, false},
        {"at the end", 1000, 100, 1100, false},
        {"past the end", 1000, 100, 1101, true},
        {"zero ticks, same tick", 5000, 0, 5000, false},
        {"zero ticks, next tick", 5000, 0, 5001, true},
        {"across midnight, not yet", 1572990, 100, 50, false},
        {"across midnight, passed 50", 1572990, 100, 51, true},
        {"before midnight, not yet", 1572990, 100, 1573039, false},
        {"longest drain", 0, 65535, 65535, false},
        {"longest drain over", 0, 65535, 65536, true},
    };
    for (const Case& c : cases) {
        hostpc::test::ResetMachine();
        // The tick count is set directly, so hours and midnight pass without running the clock.
        hostpc::test::SetBiosTicks(c.startTicks);
        TickTimer timer;
        TimerStart(timer, c.ticks);
        EXPECT_EQ(timer.startTicks, static_cast<int32_t>(c.startTicks)) << c.name;
        hostpc::test::SetBiosTicks(c.nowTicks);
        EXPECT_EQ(TimerExpired(timer), c.expired) << c.name;
    }
}

// The tick count starts again each day, so a length above 1573040 is cut to that value. From tick
// 2000, a length of 1573041 ends at 1575040, the same as 1573040 does. A negative length passes
// through and puts the expiry before the start.
TEST(TickTimer, LongerThanADayIsCutToADayNegativeIsKept) {
    const struct {
        int32_t ticks;
        int32_t length;
    } cases[] = {{1573040, 1573040}, {1573041, 1573040}, {0x7FFFFFF0, 1573040}, {-5, -5}};
    for (const auto& c : cases) {
        hostpc::test::ResetMachine();
        hostpc::test::SetBiosTicks(2000);
        TickTimer timer;
        TimerStart(timer, c.ticks);
        EXPECT_EQ(timer.expiryTicks - timer.startTicks, c.length) << c.ticks;
    }
}

// TimerInit measures against the running tick count, so it takes real ticks of the virtual clock.
// With a pass count of at most 65535 in a 55 ms tick, loopsPerMs cannot exceed 1191.
TEST(TickTimer, CalibrationSpendsOneToTwoTicks) {
    hostpc::test::ResetMachine();
    hostpc::test::SetBiosTicks(100);
    const uint32_t before = pc::BiosTicks();
    TimerInit();
    const uint32_t spent = pc::BiosTicks() - before;
    EXPECT_GE(spent, 1u);
    EXPECT_LE(spent, 2u);
    // At most 65535 passes in one tick of 55 ms.
    EXPECT_LE(loopsPerMs, 65535u / 55u);
    // A value of 65535 already breaks the bound above; this check adds the cause to the failure
    // text.
    EXPECT_NE(loopsPerMs, 65535u) << "the start value was never replaced";
}

// ---------------------------------------------------------------------------
// Option clearing never clears the second-controller bit.
TEST(PortClearOptions, KeepsTheSecondControllerBit) {
    // The bit 1000h is taken out of the mask before the mask is applied. 0077h with mask 0030h
    // gives 0047h, 1077h with a full mask keeps 1000h, and a mask of just 1000h changes nothing.
    // The bit is kept but not set: 0077h with a full mask gives 0.
    const struct {
        uint16_t options;
        uint16_t mask;
        uint16_t expected;
    } cases[] = {
        {0x1077, 0xFFFF, 0x1000}, {0x0077, 0xFFFF, 0x0000}, {0x0077, 0x0030, 0x0047},
        {0x1077, 0x1000, 0x1077}, {0x0077, 0x0000, 0x0077},
    };
    for (const auto& c : cases) {
        ComPort port;
        std::memset(&port, 0, sizeof port);
        port.options = c.options;
        PortClearOptions(&port, c.mask);
        EXPECT_EQ(port.options, c.expected) << std::hex << c.options << " mask " << c.mask;
    }
}

// ---------------------------------------------------------------------------
// The carrier is the handler's last view of DCD; no register is read.
TEST(PortCarrier, ReportsTheShadowAndTakeModemStatusMasksIt) {
    hostpc::test::ResetMachine();
    PortLayerInit();
    UartDriverInit();
    // The carrier is bit 7 of the shadow: 80h has it alone, 7Fh has everything else.
    // PortTakeModemStatus returns the old shadow and leaves the shadow ANDed with the mask, so B9h
    // with F0h returns B9h and leaves B0h.
    const struct {
        uint8_t shadow;
        uint8_t keepMask;
        bool carrier;
        uint8_t left;
    } cases[] = {
        {0x80, 0xFF, true, 0x80},
        {0x7F, 0xFF, false, 0x7F},
        {0xB9, 0xF0, true, 0xB0},  // the deltas are cleared, the lines kept
        {0x0B, 0x00, false, 0x00},
    };
    for (const auto& c : cases) {
        ComPort port;
        std::memset(&port, 0, sizeof port);
        // FFh has bit 7 set, so in the 7Fh and 0Bh rows a register read would turn up as a
        // carrier.
        port.baseAddress = 0x3F8;  // nothing on the bus there: a register read gives FFh
        port.msrShadow = c.shadow;
        // Has to come before PortTakeModemStatus, which changes the shadow that this call looks
        // at.
        EXPECT_EQ(PortCarrier(&port), c.carrier) << int{c.shadow};
        EXPECT_EQ(PortTakeModemStatus(&port, c.keepMask), c.shadow);
        EXPECT_EQ(port.msrShadow, c.left);
    }
}

// ---------------------------------------------------------------------------
// The drain: empty at once, a time-out that keeps the bytes, an abort.
bool AbortNow() { return true; }

class DrainTest : public SerialTest {};

// The drain ends in one of three ways: the ring is empty and the status is 0, the ticks run out
// and it is 12923, or the abort check returns true and it is 12926. In the last two the queued
// bytes stay in the ring, so outCount is still 5.
TEST_F(DrainTest, EndsWhenEmptyOnTimeOutOrAbort) {
    struct Case {
        const char* name;
        int queued;
        bool held;    // CTS gating keeps the bytes queued
        bool abort;   // the abort check asks to give up
        uint16_t ticks;
        uint16_t status;
        uint16_t left;
    };
    const Case cases[] = {
        {"empty", 0, false, false, 100, 0, 0},
        {"drains", 20, false, false, 100, 0, 0},
        {"held, zero ticks", 5, true, false, 0, 12923, 5},
        {"held, times out", 5, true, false, 3, 12923, 5},
        {"abort check", 5, true, true, 100, 12926, 5},
    };
    UartTestPort& uart = AddUart(kCom1);
    for (const Case& c : cases) {
        // One UART serves all rows, so its record is emptied to let the count at the end cover the
        // current row alone.
        uart.ClearTransmitted();
        ComPort* port = OpenAt9600(0);
        ASSERT_NE(port, nullptr);
        // Set before any byte is queued; otherwise the UART could take some of the five and fewer
        // would be left.
        if (c.held) PortSetHardwareFlow(port, true, 80, 20, hardware_flow::kGateCts | hardware_flow::kCtsInverted);
        if (c.abort) port->abortCheck = AbortNow;
        for (int i = 0; i < c.queued; ++i) PortPutChar(port, static_cast<uint8_t>('A' + i));
        const uint32_t before = pc::BiosTicks();
        PortDrainOut(port, c.ticks);
        EXPECT_EQ(PortStatus, c.status) << c.name;
        EXPECT_EQ(port->outCount, c.left) << c.name;
        // The timer has to pass its end, so even zero ticks wait for at least one, and three ticks
        // take four or five.
        if (c.status == 12923) {
            const uint32_t waited = pc::BiosTicks() - before;
            EXPECT_GE(waited, uint32_t{c.ticks} + 1) << c.name;
            EXPECT_LE(waited, uint32_t{c.ticks} + 2) << c.name;
        }
        if (!c.held) {
            // An empty ring does not mean that the line is idle. Two character times let the UART
            // finish what it already holds before its output is counted.
            RunChars(2);
            EXPECT_EQ(uart.Transmitted().size(), static_cast<size_t>(c.queued)) << c.name;
        }
        // Hands over the fixture's slot, not the local copy, because TearDown decides from that
        // slot whether there is still a port to close.
        PortClose(ports_.back());
    }
}

}  // namespace
}  // namespace serial_test
