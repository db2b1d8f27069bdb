// The virtual PC's FOSSIL service as a program sees it: INT 14h with
// registers, the UART it works behind the program's back, and the caller at
// the far end of the line.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/host/fossil_service.h"
#include "platform/host/machine.h"
#include "platform/host/test_support.h"
#include "platform/host/uart_test_port.h"
#include "platform/platform.h"
#include "serial/fossil_interface.h"

namespace {

using hostpc::test::UartTestOptions;
using hostpc::test::UartTestPort;
namespace fn = fossil::function;

constexpr uint64_t kCharNs9600 = 10ull * 1000000000ull / 9600;

class FossilServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostpc::test::ResetMachine();
        UartTestOptions options;
        options.fossilPort = 0;
        options.onBus = false;
        uart_ = std::make_unique<UartTestPort>(0x3F8, 4, options);
    }
    void TearDown() override { uart_.reset(); }

    static pc::BiosRegisters Call(uint8_t function, uint8_t al = 0, uint16_t dx = 0) {
        pc::BiosRegisters r;
        r.ax = static_cast<uint16_t>((function << 8) | al);
        r.dx = dx;
        pc::CallBios(fossil::kInterrupt, r);
        return r;
    }
    static pc::BiosRegisters Block(uint8_t function, void* buffer, uint16_t count) {
        pc::BiosRegisters r;
        r.ax = static_cast<uint16_t>(function << 8);
        r.cx = count;
        r.buffer = buffer;
        pc::CallBios(fossil::kInterrupt, r);
        return r;
    }
    static void RunChars(uint32_t characters) {
        for (uint32_t i = 0; i < characters * 8; ++i) {
            hostpc::AdvanceClockNs(kCharNs9600 / 8);
            hostpc::Pump();
        }
    }
    static uint16_t Word(const uint8_t* record, uint16_t offset) {
        return static_cast<uint16_t>(record[offset] | (record[offset + 1] << 8));
    }

    std::unique_ptr<UartTestPort> uart_;
};

// The installation check that calls nothing: the handler behind INT 14h
// holds 1954h at offset 6 and the highest function after it, while a port is
// served.
TEST_F(FossilServiceTest, TheHandlerShowsTheSignatureWhileAPortIsServed) {
    auto signatureBytes = [] {
        const pc::VectorAddress handler = pc::GetInterruptVector(fossil::kInterrupt);
        std::string bytes;
        for (uint16_t i = 6; i < 9; ++i)
            bytes.push_back(static_cast<char>(pc::PeekByte(static_cast<uint16_t>(handler >> 16),
                                                           static_cast<uint16_t>((handler & 0xFFFF) + i))));
        return bytes;
    };
    EXPECT_EQ(signatureBytes(), std::string("\x54\x19\x1B", 3));
    uart_.reset();
    EXPECT_EQ(signatureBytes(), std::string(3, '\0'));
}

TEST_F(FossilServiceTest, OnlyServedAndInitialisedPortsAnswer) {
    // COM2 has no FOSSIL, and COM1 says nothing before it is initialised.
    EXPECT_EQ(Call(fn::kInitialise, 0, 1).ax, fn::kInitialise << 8);
    EXPECT_EQ(Call(fn::kStatus).ax, fn::kStatus << 8);
    const pc::BiosRegisters init = Call(fn::kInitialise);
    EXPECT_EQ(init.ax, fossil::kSignature);
    EXPECT_EQ(init.bl(), fossil::kHighestFunctionNeeded);
    EXPECT_EQ(init.bh(), fossil::kRevision);
    // Off the bus: the program cannot reach the UART, only the FOSSIL.
    EXPECT_EQ(pc::InPort(0x3FD), 0xFF);
    // Functions the service does not offer leave the registers alone.
    EXPECT_EQ(Call(0x0D).ax, 0x0D00);
    Call(fn::kDeinitialise);
    EXPECT_EQ(Call(fn::kStatus).ax, fn::kStatus << 8);
}

// HOSTPC_FOSSIL=on: until a program initialises the FOSSIL, the UART beside
// it is the program's alone (its line errors, say, are not taken from it).
TEST(FossilServiceBesideUart, AnIdleFossilLeavesTheUartToTheProgram) {
    hostpc::test::ResetMachine();
    UartTestOptions options;
    options.fossilPort = 0;
    UartTestPort uart(0x3F8, 4, options);
    uart.ReceiveFrame('x', hostpc::frame_error::kFraming);
    for (int i = 0; i < 100; ++i) {
        hostpc::AdvanceClockNs(kCharNs9600);
        hostpc::Pump();
    }
    const uint8_t lsr = pc::InPort(0x3FD);
    EXPECT_NE(lsr & 0x08, 0);  // framing error
    EXPECT_NE(lsr & 0x01, 0);  // and the byte
    EXPECT_EQ(pc::InPort(0x3F8), 'x');
}

TEST_F(FossilServiceTest, DriverInformation) {
    Call(fn::kInitialise);
    uint8_t record[32];
    std::memset(record, 0xEE, sizeof record);
    EXPECT_EQ(Block(fn::kDriverInfo, record, sizeof record).ax, fossil::info::kSize);
    EXPECT_EQ(Word(record, fossil::info::kStructureSize), fossil::info::kSize);
    EXPECT_EQ(record[fossil::info::kInterfaceRevision], fossil::kRevision);
    EXPECT_EQ(Word(record, fossil::info::kInputSize), hostpc::fossil::kBufferSize);
    EXPECT_EQ(Word(record, fossil::info::kInputFree), hostpc::fossil::kBufferSize);
    EXPECT_EQ(Word(record, fossil::info::kOutputSize), hostpc::fossil::kBufferSize);
    EXPECT_EQ(Word(record, fossil::info::kOutputFree), hostpc::fossil::kBufferSize);
    EXPECT_EQ(record[fossil::info::kScreenWidth], 80);
    EXPECT_EQ(record[fossil::info::kScreenHeight], 25);
    EXPECT_EQ(record[fossil::info::kRateCode], 0xFF);  // 115200: no code
    EXPECT_EQ(record[fossil::info::kSize], 0xEE);      // nothing past the record
    std::string name;
    const uint16_t segment = Word(record, fossil::info::kIdent + 2), offset = Word(record, fossil::info::kIdent);
    for (uint16_t i = 0; i < 64; ++i) {
        const uint8_t ch = pc::PeekByte(segment, static_cast<uint16_t>(offset + i));
        if (ch == 0) break;
        name.push_back(static_cast<char>(ch));
    }
    EXPECT_EQ(name, hostpc::fossil::kIdent);
    // 38400 8N1 set by function 00h comes back as its code.
    Call(fn::kSetRate, (fossil::rate_code::k38400 << 5) | fossil::rate_code::k8N1);
    Block(fn::kDriverInfo, record, sizeof record);
    EXPECT_EQ(record[fossil::info::kRateCode], 0x23);
    // A short room gets what fits.
    std::memset(record, 0xEE, sizeof record);
    EXPECT_EQ(Block(fn::kDriverInfo, record, 10).ax, 10);
    EXPECT_EQ(record[10], 0xEE);
}

TEST_F(FossilServiceTest, RateCodesProgramTheUart) {
    Call(fn::kInitialise);
    EXPECT_EQ(uart_->Model().BaudRate(), 115200u);  // the first initialisation's rate
    struct Case {
        uint8_t al;
        uint32_t baud;
        uint8_t lineControl;
    };
    const Case cases[] = {
        {0xE3, 9600, 0x03},   // 9600 8N1
        {0xA3, 2400, 0x03},   // 2400 8N1
        {0x1B, 19200, 0x1B},  // 19200, even parity, 8 data bits
        {0x4A, 300, 0x0A},    // 300, odd parity, 7 data bits
        {0x33, 38400, 0x03},  // parity bits 10: none
    };
    for (const Case& c : cases) {
        const pc::BiosRegisters r = Call(fn::kSetRate, c.al);
        EXPECT_EQ(uart_->Model().BaudRate(), c.baud) << int(c.al);
        EXPECT_EQ(uart_->Model().LineControl(), c.lineControl) << int(c.al);
        EXPECT_NE(r.ax & fossil::status::kAlwaysSet, 0) << int(c.al);  // the status comes back
    }
    // Initialising again keeps the rate the program set.
    Call(fn::kInitialise);
    EXPECT_EQ(uart_->Model().BaudRate(), 38400u);
}

TEST_F(FossilServiceTest, StatusPeekAndBlocks) {
    Call(fn::kInitialise);
    Call(fn::kSetRate, 0xE3);
    using namespace fossil::status;
    uint16_t status = Call(fn::kStatus).ax;
    EXPECT_EQ(status, kAlwaysSet | kCarrier | 0x30 | kOutputRoom | kOutputEmpty);  // CTS and DSR on too
    EXPECT_EQ(Call(fn::kPeek).ax, 0xFFFF);

    uart_->Send("hello");
    RunChars(6);
    EXPECT_NE(Call(fn::kStatus).ax & kInputWaiting, 0);
    EXPECT_EQ(Call(fn::kPeek).ax, 'h');
    uint8_t got[8] = {};
    EXPECT_EQ(Block(fn::kReadBlock, got, 3).ax, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), "hel");
    EXPECT_EQ(Block(fn::kReadBlock, got, sizeof got).ax, 2);
    EXPECT_EQ(Call(fn::kStatus).ax & kInputWaiting, 0);

    uint8_t text[] = "over the line";
    EXPECT_EQ(Block(fn::kWriteBlock, text, 13).ax, 13);
    EXPECT_EQ(Call(fn::kSendNoWait, '!').ax, 1);
    EXPECT_EQ(Call(fn::kStatus).ax & kOutputEmpty, 0);
    RunChars(16);
    EXPECT_EQ(uart_->TransmittedText(), "over the line!");
    EXPECT_NE(Call(fn::kStatus).ax & kOutputEmpty, 0);

    // With the clock standing, a block gets what fits (the buffer, and what
    // the UART then takes at once), and a full buffer takes no more.
    const std::string lots(hostpc::fossil::kBufferSize + 100, 'x');
    const uint16_t taken = Block(fn::kWriteBlock, const_cast<char*>(lots.data()), static_cast<uint16_t>(lots.size())).ax;
    EXPECT_EQ(taken, hostpc::fossil::kBufferSize);
    int more = 0;
    while (Call(fn::kSendNoWait, 'y').ax == 1 && more < 100) ++more;
    EXPECT_LE(more, 16);  // the UART's transmit FIFO
    EXPECT_EQ(Call(fn::kStatus).ax & kOutputRoom, 0);
    Call(fn::kPurgeOutput);
    EXPECT_NE(Call(fn::kStatus).ax & kOutputRoom, 0);

    uart_->Hangup();
    RunChars(1);
    EXPECT_EQ(Call(fn::kStatus).ax & kCarrier, 0);
}

TEST_F(FossilServiceTest, WaitingFunctionsLetTheMachineRun) {
    Call(fn::kInitialise);
    Call(fn::kSetRate, 0xE3);
    // A byte still on its way in: function 02h waits for it.
    uart_->Send("k");
    EXPECT_EQ(Call(fn::kReceiveWait).ax, 'k');
    // Function 08h returns once the line has sent what was queued.
    uint8_t text[] = "flushed";
    Block(fn::kWriteBlock, text, 7);
    const uint64_t before = hostpc::NowNs();
    Call(fn::kFlushOutput);
    EXPECT_EQ(uart_->TransmittedText(), "flushed");
    EXPECT_GE(hostpc::NowNs() - before, 6 * kCharNs9600);
}

TEST_F(FossilServiceTest, XoffFromTheCallerHoldsOutputWhenAsked) {
    Call(fn::kInitialise);
    Call(fn::kSetRate, 0xE3);
    Call(fn::kFlowControl, fossil::flow::kHighNibble | fossil::flow::kObeyXonXoff);
    uart_->Send("\x13");
    RunChars(2);
    Call(fn::kSendNoWait, 'a');
    RunChars(4);
    EXPECT_EQ(uart_->TransmittedText(), "");
    uart_->Send("\x11");
    RunChars(4);
    EXPECT_EQ(uart_->TransmittedText(), "a");
    EXPECT_EQ(Call(fn::kPeek).ax, 0xFFFF);  // neither was input
}

}  // namespace
