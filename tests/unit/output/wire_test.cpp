// What the output pipeline puts on the caller's line: through the serial
// driver to a UART on the virtual PC, and, for the order of the port calls,
// through a recording port-operation table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/output/output.h"
#include "output_fixture.h"
#include "platform/host/machine.h"
#include "platform/host/uart_test_port.h"
#include "serial/com_port.h"
#include "serial/port.h"
#include "serial/port_status.h"

namespace {

using namespace output_test;

// Checks the remote side of the output functions at two levels. WireTest opens a real port on a
// virtual UART and compares the bytes that leave it with the capture, while PortCallTest swaps
// entries of the global PortDispatch table for recorders and compares the order of calls. Both
// fixtures set localMode to 0 once door.port is in place, since in local mode no port call is
// made.
class WireTest : public OutputFixture {
protected:
    void SetUp() override {
        OutputFixture::SetUp();
        PortLayerInit();
        // Comes after PortLayerInit because the driver puts its own functions in place of the
        // layer's defaults.
        UartDriverInit();
        uart_ = std::make_unique<hostpc::test::UartTestPort>(0x3F8, 4);
        PortOpen(door.port, 0, 1000, 1000);
        ASSERT_EQ(PortStatus, 0);
        ASSERT_NE(door.port, nullptr);
        PortSetLine(door.port, 9600, 0, 8, 1);
        door.doorInfo.localMode() = 0;
    }
    void TearDown() override {
        // The port is closed while its UART is still on the bus; the UART goes afterwards.
        if (door.port != nullptr) PortClose(door.port);
        uart_.reset();
        OutputFixture::TearDown();
    }
    // Lets the UART send everything queued (about 1 ms a character).
    std::string Sent() {
        // The drain waits for the driver's ring, but the last characters may still be inside the
        // UART, so another 5 ms of virtual time pass before the text is read.
        PortDrainOut(door.port, 100);
        hostpc::WaitUntil(hostpc::NowNs() + 5000000);
        return uart_->TransmittedText();
    }
    std::unique_ptr<hostpc::test::UartTestPort> uart_;
};

TEST_F(WireTest, BackspaceExpandsOnTheWireOnly) {
    StartCapture();
    SendRemote(MakeText("a\bb"));
    EXPECT_EQ(Sent(), "a\b \bb");
    EXPECT_EQ(Captured(), "a\bb");
}

// An erasure is "\b \b", and each of its two backspaces grows to three bytes on the line: 3 + 1 +
// 3 = 7, so three erasures send 21 bytes while the capture holds 9.
TEST_F(WireTest, EraseCharsCostsSevenBytesEach) {
    StartCapture();
    pc::ConsoleGotoXY(10, 1);
    EraseChars(3);
    std::string wire;
    for (int i = 0; i < 3; ++i) wire += "\b \b \b \b";
    EXPECT_EQ(Sent(), wire);
    EXPECT_EQ(Sent().size(), 21u);
    EXPECT_EQ(Captured(), "\b \b\b \b\b \b");
}

TEST_F(WireTest, DirectTextAndColourSequencesReachTheCaller) {
    door.cursorY = 10;
    door.cursorX = 5;
    PutDirectText(MakeText("AB\r\nC"));
    PutText("\x1b[2;3H");
    EXPECT_EQ(Sent(), "AB\r\nC\x1b[2;3H");
}

// ---------------------------------------------------------------------------
// The order of the port calls, recorded through the operation table.

std::vector<std::string> events;
// Free-space answers handed out in order, one per query; once they are used up the answer is 100.
std::vector<uint16_t> freeScript;

void RecordBufferCounts(ComPort*, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed, uint16_t& outUsed) {
    inFree = inUsed = outUsed = 0;
    outFree = freeScript.empty() ? 100 : freeScript.front();
    if (!freeScript.empty()) freeScript.erase(freeScript.begin());
    events.push_back("free " + std::to_string(outFree));
}
void RecordPutChar(ComPort*, uint8_t ch) { events.push_back("put " + std::to_string(ch)); }
void RecordReportError(ComPort*, uint16_t code) {
    PortStatus = code;
    events.push_back("error " + std::to_string(code));
}

class PortCallTest : public OutputFixture {
protected:
    void SetUp() override {
        OutputFixture::SetUp();
        // The table is global, so the whole of it is kept here and put back in TearDown; otherwise
        // later tests would call the recorders.
        saved_ = PortDispatch;
        PortDispatch.bufferCounts = RecordBufferCounts;
        PortDispatch.putChar = RecordPutChar;
        PortDispatch.reportError = RecordReportError;
        events.clear();
        freeScript.clear();
        port_ = ComPort{};
        port_.outCount = 1;  // never drains: a drain runs into its time limit
        door.port = &port_;
        door.doorInfo.localMode() = 0;
    }
    void TearDown() override {
        PortDispatch = saved_;
        // The port is a member of this fixture, so the pointer is cleared before the base class
        // cleans up.
        door.port = nullptr;
        OutputFixture::TearDown();
    }
    PortDispatchTable saved_{};
    ComPort port_{};
};

// The backspace finds no room, waits out the drain, reports the time-out and is then sent anyway.
// Its three bytes share one room test, so no "free" event stands between 8, 32 and 8.
TEST_F(PortCallTest, OneRoomTestPerCharacterAndABoundedDrainWhenFull) {
    freeScript = {5, 0, 1};
    const uint32_t before = pc::BiosTicks();
    SendRemote(MakeText("x\by"));
    const uint32_t waited = pc::BiosTicks() - before;

    const std::vector<std::string> expected = {
        "free 5", "put 120",
        "free 0", "error " + std::to_string(port_status::Reported(port_status::kTimedOut)),
        "put 8",  "put 32", "put 8",
        "free 1", "put 121",
    };
    EXPECT_EQ(events, expected);
    EXPECT_GE(waited, 100u);  // the drain's 100-tick limit
    EXPECT_LE(waited, 102u);
}

TEST_F(PortCallTest, LocalModeMakesNoPortCallButStillCaptures) {
    StartCapture();
    door.doorInfo.localMode() = 1;
    SendRemote(MakeText("quiet\b"));
    PutDirectText(MakeText("q"));
    EraseChars(2);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(Captured(), "quiet\bq\b \b\b \b");
}

}  // namespace
