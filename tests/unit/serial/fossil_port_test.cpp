// The FOSSIL port kind: the port operations over the virtual PC's FOSSIL
// (INT 14h), seen at the UART the FOSSIL works and at the far end of its
// line. The UART is off the bus, as on a host that gives the door a FOSSIL
// only: whatever reaches the line went through the driver.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/fossil_service.h"
#include "serial/fossil_driver.h"
#include "serial/uart_registers.h"
#include "tests/unit/serial/serial_fixture.h"

namespace serial_test {
namespace {

using namespace port_status;

constexpr uint16_t kDriverBuffer = hostpc::fossil::kBufferSize;

class FossilPortTest : public SerialTest {
protected:
    void SetUp() override {
        SerialTest::SetUp();
        FossilDriverInit();
        UartTestOptions options;
        options.fossilPort = 0;
        options.onBus = false;
        options.modemControl = 0;  // the BBS left DTR low: the open raises it
        uart_ = &AddUart(kCom1, options);
    }

    UartTestPort* uart_ = nullptr;
};

TEST_F(FossilPortTest, OpensWhereADriverAnswersAndRaisesDtr) {
    ComPort*& port = Open(0);
    ASSERT_EQ(PortStatus, 0);
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(uart_->Dtr());
    EXPECT_EQ(fossil_port::lastHighestFunction, 0x1B);
    // The UART's own operations have no form here.
    UartState state{};
    PortSaveUart(port, state);
    EXPECT_EQ(PortStatus, kNotSupported);
    PortActivate(port, true);
    EXPECT_EQ(PortStatus, kNotSupported);
    // The buffer counts are the driver's.
    uint16_t inFree = 0, outFree = 0, inUsed = 0, outUsed = 0;
    PortBufferCounts(port, inFree, outFree, inUsed, outUsed);
    EXPECT_EQ(inFree, kDriverBuffer);
    EXPECT_EQ(outFree, kDriverBuffer);
    EXPECT_EQ(inUsed + outUsed, 0);
}

TEST_F(FossilPortTest, OpenRefusals) {
    struct Case {
        const char* name;
        uint8_t comIndex;
        uint16_t inSize;
        uint16_t code;
    };
    const Case cases[] = {
        {"no driver for COM2", 1, 1000, kNoFossil},
        {"buffer too small", 0, 9, kBadBufferSize},
        {"no COM9", 8, 1000, kBadComIndex},
    };
    for (const Case& c : cases) {
        ComPort*& port = Open(c.comIndex, c.inSize, 1000);
        EXPECT_EQ(PortStatus, c.code) << c.name;
        EXPECT_EQ(port, nullptr) << c.name;
    }
    // At most four ports at once, as with UARTs.
    for (int i = 0; i < 4; ++i) ASSERT_NE(Open(0), nullptr);
    EXPECT_EQ(Open(0), nullptr);
    EXPECT_EQ(PortStatus, kNoFreePort);
}

TEST_F(FossilPortTest, BytesBothWaysInOrder) {
    ComPort* port = OpenAt9600(0);
    ASSERT_NE(port, nullptr);
    for (char c : std::string("Hello")) PortPutChar(port, static_cast<uint8_t>(c));
    RunChars(8);
    EXPECT_EQ(uart_->TransmittedText(), "Hello");

    uart_->Send("abc");
    RunChars(4);
    ASSERT_TRUE(PortCharReady(port));
    uint8_t ch = 0;
    PortPeekChar(port, ch, 2);  // a look further ahead takes nothing
    EXPECT_EQ(ch, 'b');
    for (char expected : std::string("abc")) {
        PortGetChar(port, ch);
        EXPECT_EQ(PortStatus, 0);
        EXPECT_EQ(ch, expected);
    }
    EXPECT_FALSE(PortCharReady(port));
    PortGetChar(port, ch);
    EXPECT_EQ(ch, 255);
    EXPECT_EQ(PortStatus, kNoByte);
    PortPeekChar(port, ch, 1);
    EXPECT_EQ(PortStatus, kNoByte);
}

TEST_F(FossilPortTest, RatesFunction00hKnowsReachTheUartOthersKeepTheDriversRate) {
    ComPort* port = Open(0);
    ASSERT_NE(port, nullptr);
    struct Case {
        int32_t baud;
        uint32_t onTheLine;  // the UART's rate afterwards
    };
    // The driver starts at 115200; 57600 has no code and leaves the rate.
    const Case cases[] = {{38400, 38400}, {2400, 2400}, {115200, 2400}, {57600, 2400}, {19200, 19200}};
    for (const Case& c : cases) {
        PortSetLine(port, c.baud, 0, 8, 1);
        EXPECT_EQ(PortStatus, 0) << c.baud;
        EXPECT_EQ(uart_->Model().BaudRate(), c.onTheLine) << c.baud;
        EXPECT_EQ(uart_->Model().LineControl(), 0x03) << c.baud;
        int32_t baud = 0;
        uint8_t parity = 9, dataBits = 0, stopBits = 0;
        PortGetLine(port, baud, parity, dataBits, stopBits, true);
        EXPECT_EQ(baud, c.baud);  // the port's rate is the one asked
        EXPECT_EQ(dataBits, 8);
    }
    PortSetLine(port, 9600, 2, 7, 2);  // even parity, 7 data bits, 2 stop bits
    EXPECT_EQ(uart_->Model().LineControl(), 0x1E);
    PortSetLine(port, 9600, 3, 8, 1);  // mark parity: no FOSSIL form
    EXPECT_EQ(PortStatus, kBadLineFormat);
    PortSetLine(port, 109, 0, 8, 1);
    EXPECT_EQ(PortStatus, kBadBaud);
    EXPECT_EQ(uart_->Model().BaudRate(), 9600u);
}

TEST_F(FossilPortTest, CarrierFollowsTheLine) {
    ComPort* port = Open(0);
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(PortCarrier(port));
    uart_->Hangup();
    RunChars(1);
    EXPECT_FALSE(PortCarrier(port));
    uart_->Answer();
    RunChars(1);
    EXPECT_TRUE(PortCarrier(port));
}

TEST_F(FossilPortTest, AFullDriverBufferDropsTheByteAndTheDrainWaitsForTheLine) {
    ComPort* port = OpenAt9600(0);
    ASSERT_NE(port, nullptr);
    // The clock stands still: the line takes what fits in the UART's FIFO.
    uint16_t accepted = 0;
    while (PortOutFree(port) != 0 && accepted < 3 * kDriverBuffer) {
        PortPutChar(port, static_cast<uint8_t>('A' + accepted % 26));
        ASSERT_EQ(PortStatus, 0) << accepted;
        ++accepted;
    }
    // The driver's buffer, and what the UART took on at once.
    EXPECT_GE(accepted, kDriverBuffer);
    EXPECT_LE(accepted, kDriverBuffer + 17);
    PortPutChar(port, 'x');
    EXPECT_EQ(PortStatus, Reported(kBufferOverflow));
    EXPECT_FALSE(PortOutReady(port));

    PortDrainOut(port, 100);  // about 2050 bytes at 9600 baud: 2.1 s, 39 ticks
    EXPECT_EQ(PortStatus, 0);
    EXPECT_EQ(PortOutFree(port), kDriverBuffer);
    RunChars(20);
    const std::string sent = uart_->TransmittedText();
    ASSERT_EQ(sent.size(), accepted);
    EXPECT_EQ(sent.find('x'), std::string::npos);
    for (uint16_t i = 0; i < accepted; ++i) ASSERT_EQ(sent[i], 'A' + i % 26) << i;
}

TEST_F(FossilPortTest, ADrainOfALineHeldByCtsTimesOut) {
    ComPort* port = OpenAt9600(0);
    ASSERT_NE(port, nullptr);
    PortSetHardwareFlow(port, true, 80, 20, hardware_flow::kUseRts | hardware_flow::kGateCts);
    ASSERT_EQ(PortStatus, 0);
    uart_->SetCts(false);
    RunChars(1);
    for (char c : std::string("held")) PortPutChar(port, static_cast<uint8_t>(c));
    const uint32_t before = pc::BiosTicks();
    PortDrainOut(port, 10);
    EXPECT_EQ(PortStatus, Reported(kTimedOut));
    EXPECT_GE(pc::BiosTicks() - before, 10u);
    EXPECT_EQ(uart_->TransmittedText(), "");
    uart_->SetCts(true);
    RunChars(8);
    EXPECT_EQ(uart_->TransmittedText(), "held");
}

TEST_F(FossilPortTest, FlowControlReachesTheDriver) {
    ComPort* port = OpenAt9600(0);
    ASSERT_NE(port, nullptr);
    // Obeying the caller's XOFF and XON, which are never given as input.
    PortSetSoftwareFlow(port, true, 0, 0, software_flow::kObeyCaller);
    ASSERT_EQ(PortStatus, 0);
    EXPECT_EQ(PortSoftwareFlowState(port), 1);
    uart_->Send("\x13");
    RunChars(2);
    for (char c : std::string("abc")) PortPutChar(port, static_cast<uint8_t>(c));
    RunChars(6);
    EXPECT_EQ(uart_->TransmittedText(), "");
    uart_->Send("\x11");
    RunChars(6);
    EXPECT_EQ(uart_->TransmittedText(), "abc");
    EXPECT_FALSE(PortCharReady(port));
    PortSetSoftwareFlow(port, false, 0, 0, 0);
    EXPECT_EQ(PortSoftwareFlowState(port), 0);

    // What a FOSSIL cannot do, or asked wrongly: the settings stay.
    struct Case {
        uint16_t flags;
        uint16_t high;
        uint16_t code;
    };
    const Case cases[] = {
        {0, 80, kNoFlowFlags},
        {hardware_flow::kUseRts | hardware_flow::kGateCts, 9, kBadThresholds},
        {hardware_flow::kUseDtr | hardware_flow::kGateDsr, 80, kNotSupported},
        {hardware_flow::kGateCts, 80, kNotSupported},
    };
    for (const Case& c : cases) {
        PortSetHardwareFlow(port, true, c.high, 20, c.flags);
        EXPECT_EQ(PortStatus, c.code) << c.flags;
        EXPECT_EQ(PortHardwareFlowState(port), 0) << c.flags;
    }
}

TEST_F(FossilPortTest, LostInputIsReportedOnceWithTheNextByte) {
    ComPort* port = OpenAt9600(0);
    ASSERT_NE(port, nullptr);
    // More than the driver and the UART hold, on a paced line nobody reads.
    uart_->Send(std::string(kDriverBuffer + 100, 'z'));
    RunChars(kDriverBuffer + 110);
    EXPECT_TRUE(PortCarrier(port));  // the status the input poll takes sees the loss
    uint8_t ch = 0;
    PortGetChar(port, ch);
    EXPECT_EQ(ch, 'z');
    EXPECT_EQ(PortStatus, Reported(kBufferOverflow));
    PortGetChar(port, ch);
    EXPECT_EQ(PortStatus, 0);
}

TEST_F(FossilPortTest, PurgingInputDropsWhatWaitsEverywhere) {
    ComPort* port = OpenAt9600(0);
    ASSERT_NE(port, nullptr);
    uart_->Send("xyz");
    RunChars(4);
    uint8_t ch = 0;
    PortPeekChar(port, ch, 3);  // all three taken ahead
    PortFlush(port, true, false);
    EXPECT_FALSE(PortCharReady(port));
    uart_->Send("q");
    RunChars(2);
    PortGetChar(port, ch);
    EXPECT_EQ(ch, 'q');
}

TEST_F(FossilPortTest, CloseLeavesDtrUpUnlessTheOptionsSayOtherwise) {
    ComPort*& kept = Open(0);
    ASSERT_NE(kept, nullptr);
    PortClearOptions(kept, 0x30);  // as the door kit does
    PortClose(kept);
    EXPECT_EQ(kept, nullptr);
    EXPECT_TRUE(uart_->Dtr());
    EXPECT_EQ(uart_->DtrDrops(), 0u);

    ComPort*& dropped = Open(0);
    ASSERT_NE(dropped, nullptr);
    PortClose(dropped);  // the options after open drop the lines at close
    EXPECT_FALSE(uart_->Dtr());
    EXPECT_EQ(uart_->DtrDrops(), 1u);
}

}  // namespace
}  // namespace serial_test
