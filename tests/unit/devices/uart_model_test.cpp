// Register-level scripts against the UART model, per variant. Time is given
// explicitly; nothing here runs on the machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/uart_model.h"

namespace {

using namespace hostpc;
namespace reg = uart_register;

constexpr uint64_t kSecond = 1000000000ull;

struct Sent {
    uint8_t byte;
    uint64_t atNs;
};

class Outputs : public UartOutputs {
public:
    void IrqChanged(bool level) override { irq = level; }
    void Transmitted(uint8_t byte, uint64_t atNs) override { sent.push_back({byte, atNs}); }
    void ModemOutputsChanged(uint8_t p) override { pins = p; }
    void BreakChanged(bool on) override { breakOn = on; }
    bool irq = false;
    uint8_t pins = 0;
    bool breakOn = false;
    std::vector<Sent> sent;
};

class Uart {
public:
    explicit Uart(UartVariant variant, LinePacing pacing = LinePacing::kPaced) : model(variant, pacing, &out) {}
    uint8_t In(uint8_t offset) { return model.Read(offset, now); }
    void Out(uint8_t offset, uint8_t value) { model.Write(offset, value, now); }
    void At(uint64_t ns) {
        now = ns;
        model.Service(now);
    }
    void SetDivisor(uint16_t divisor, uint8_t format) {
        Out(reg::kLineControl, uart_lcr::kDivisorLatch);
        Out(reg::kData, static_cast<uint8_t>(divisor & 0xFF));
        Out(reg::kInterruptEnable, static_cast<uint8_t>(divisor >> 8));
        Out(reg::kLineControl, format);
    }
    void Receive(uint8_t byte, uint8_t errors = frame_error::kNone) { model.ReceiveFrame(byte, errors, now); }
    uint8_t Cause() { return In(reg::kInterruptId) & 0x0F; }

    Outputs out;
    UartModel model;
    uint64_t now = 0;
};

const UartVariant kAllVariants[] = {UartVariant::k8250, UartVariant::k16450, UartVariant::k16550,
                                    UartVariant::k16550A};

// ---------------------------------------------------------------------------
// What the driver's detection looks at: unused bits read 0, the scratch
// register, and the FIFO bits of the identification register.
TEST(UartModelTest, DetectionRegistersPerVariant) {
    struct Case {
        UartVariant variant;
        uint8_t scratchReadsBack;  // after writing F0h
        uint8_t iirTopAfterC1;     // IIR bits 7..6 after FCR C1h
    };
    const Case cases[] = {
        {UartVariant::k8250, 0xFF, 0x00},
        {UartVariant::k16450, 0xF0, 0x00},
        {UartVariant::k16550, 0xF0, 0x80},
        {UartVariant::k16550A, 0xF0, 0xC0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.variant));
        Uart u(c.variant);
        u.Out(reg::kInterruptEnable, 0xFF);
        u.Out(reg::kModemControl, 0xFF & ~uart_mcr::kLoopback);
        EXPECT_EQ(u.In(reg::kInterruptEnable), 0x0F) << "IER bits 4..7 read 0";
        EXPECT_EQ(u.In(reg::kModemControl) & 0xE0, 0) << "MCR bits 5..7 read 0";
        EXPECT_EQ(u.In(reg::kInterruptId) & 0x30, 0) << "IIR bits 4..5 read 0";
        u.Out(reg::kScratch, 0xF0);
        EXPECT_EQ(u.In(reg::kScratch), c.scratchReadsBack);
        u.Out(reg::kFifoControl, 0xC1);
        EXPECT_EQ(u.In(reg::kInterruptId) & 0xC0, c.iirTopAfterC1);
        u.Out(reg::kFifoControl, 0x00);
        EXPECT_EQ(u.In(reg::kInterruptId) & 0xC0, 0) << "FIFO off again";
    }
}

// Only the 16550A's FIFO holds more than one byte; the broken 16550 overruns
// on the second byte like a 16450 although its IIR says "FIFO".
TEST(UartModelTest, OverrunPerVariantWithTheFifoAskedFor) {
    struct Case {
        UartVariant variant;
        int frames;
        bool overrun;
        uint8_t firstRead;
    };
    const Case cases[] = {
        {UartVariant::k16450, 2, true, 'b'},   // the new byte overwrites the unread one
        {UartVariant::k16550, 2, true, 'b'},
        {UartVariant::k16550A, 16, false, 'a'},
        {UartVariant::k16550A, 17, true, 'a'},  // the 17th is lost, the FIFO kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.variant)) + " frames " + std::to_string(c.frames));
        Uart u(c.variant);
        u.Out(reg::kFifoControl, 0xC1);
        for (int i = 0; i < c.frames; ++i) u.Receive(static_cast<uint8_t>('a' + i));
        const uint8_t lsr = u.In(reg::kLineStatus);
        EXPECT_EQ((lsr & uart_lsr::kOverrun) != 0, c.overrun);
        EXPECT_EQ(u.In(reg::kData), c.firstRead);
        EXPECT_EQ(u.In(reg::kLineStatus) & uart_lsr::kOverrun, 0) << "cleared by the LSR read";
    }
}

TEST(UartModelTest, DivisorLatchSwitchesRegistersZeroAndOne) {
    Uart u(UartVariant::k16450);
    u.Out(reg::kInterruptEnable, uart_ier::kReceivedData);
    u.SetDivisor(0x0180, 0x03 | uart_lcr::kDivisorLatch);  // 300 baud, latch still open
    EXPECT_EQ(u.In(reg::kData), 0x80);
    EXPECT_EQ(u.In(reg::kInterruptEnable), 0x01);
    u.Out(reg::kData, 0x30);  // a divisor write, not a byte for the line
    u.Out(reg::kInterruptEnable, 0x00);
    u.Out(reg::kLineControl, 0x03);
    EXPECT_EQ(u.In(reg::kInterruptEnable), uart_ier::kReceivedData) << "IER untouched by the latch writes";
    EXPECT_EQ(u.model.BaudRate(), 2400u);
    u.At(kSecond);
    EXPECT_TRUE(u.out.sent.empty());
}

// One character time: start + data + parity + stop bits at 115200/divisor baud.
TEST(UartModelTest, CharacterTimeFollowsDivisorAndFormat) {
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        uint64_t ns;
    };
    const Case cases[] = {
        {48, 0x03, 4166667},  // 2400 8N1: 10 bits, 4.1667 ms
        {12, 0x1A, 1041667},  // 9600 7E1: 10 bits
        {1, 0x07, 95486},     // 115200 8N2: 11 bits, 95.486 us
        {1, 0x0B, 95486},     // 115200 8O1: 11 bits
        {1, 0x04, 65104},     // 115200 5 data, 1.5 stop: 7.5 bits
        {3, 0x03, 260417},    // 38400 8N1
    };
    for (const Case& c : cases) {
        Uart u(UartVariant::k16550A);
        u.SetDivisor(c.divisor, c.lcr);
        EXPECT_EQ(u.model.CharacterTimeNs(), c.ns) << "divisor " << c.divisor << " lcr " << int(c.lcr);
    }
}

// At 2400 8N1 bytes leave one character time apart, back to back: the
// holding register empties as its byte moves to the shift register.
TEST(UartModelTest, TransmitterPacingAt2400Baud) {
    Uart u(UartVariant::k16450);
    u.SetDivisor(48, 0x03);
    const uint64_t t0 = 1000;
    u.At(t0);
    u.Out(reg::kData, 'A');
    EXPECT_EQ(u.In(reg::kLineStatus) & 0x60, 0x20) << "A in the shift register, holding register empty";
    u.Out(reg::kData, 'B');
    EXPECT_EQ(u.In(reg::kLineStatus) & 0x60, 0x00) << "B waits in the holding register";
    u.At(t0 + 4166666);
    EXPECT_TRUE(u.out.sent.empty()) << "a character takes 4.1667 ms";
    u.At(t0 + 12500001);
    ASSERT_EQ(u.out.sent.size(), 2u);
    EXPECT_EQ(u.out.sent[0].byte, 'A');
    EXPECT_EQ(u.out.sent[0].atNs, t0 + 4166667);
    EXPECT_EQ(u.out.sent[1].byte, 'B');
    EXPECT_EQ(u.out.sent[1].atNs, t0 + 2 * 4166667) << "B started the moment A ended";
    EXPECT_EQ(u.In(reg::kLineStatus) & 0x60, 0x60);
    EXPECT_EQ(u.model.State().lineBusyNs, 2 * 4166667u);
}

TEST(UartModelTest, UnpacedBytesLeaveAtOnce) {
    Uart u(UartVariant::k16550A, LinePacing::kUnpaced);
    u.At(777);
    u.Out(reg::kData, 'x');
    ASSERT_EQ(u.out.sent.size(), 1u);
    EXPECT_EQ(u.out.sent[0].atNs, 777u);
    EXPECT_EQ(u.In(reg::kLineStatus) & 0x60, 0x60);
}

// All four causes at once are reported in priority order, each cleared by
// its own action.
TEST(UartModelTest, InterruptIdentificationPriorities) {
    Uart u(UartVariant::k16450);
    u.Out(reg::kModemControl, uart_mcr::kOut2);
    u.model.SetModemInputs(uart_msr::kCts, 0);  // modem status delta
    u.Receive('p', frame_error::kParity);       // received data and a line status error
    u.Out(reg::kInterruptEnable, uart_ier::kImplemented);  // THRE raised by enabling it
    EXPECT_TRUE(u.out.irq);
    struct Step {
        uint8_t expectedCause;
        uint8_t clearOffset;  // the register read that clears it
    };
    const Step steps[] = {
        {uart_iir::kLineStatus, reg::kLineStatus},
        {uart_iir::kReceivedData, reg::kData},
        {uart_iir::kTransmitEmpty, reg::kInterruptId},  // the IIR read itself clears THRE
        {uart_iir::kModemStatus, reg::kModemStatus},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(u.Cause(), s.expectedCause);
        if (s.clearOffset != reg::kInterruptId) u.In(s.clearOffset);
    }
    EXPECT_EQ(u.Cause(), uart_iir::kNonePending);
    EXPECT_FALSE(u.out.irq);
}

TEST(UartModelTest, TransmitEmptyInterruptRules) {
    Uart u(UartVariant::k16450);
    u.SetDivisor(12, 0x03);
    u.Out(reg::kModemControl, uart_mcr::kOut2);
    u.Out(reg::kInterruptEnable, uart_ier::kTransmitEmpty);
    EXPECT_EQ(u.Cause(), uart_iir::kTransmitEmpty) << "ETBEI 0->1 with the holding register empty";
    EXPECT_EQ(u.Cause(), uart_iir::kNonePending) << "reading it cleared it";
    u.Out(reg::kInterruptEnable, 0);
    u.Out(reg::kInterruptEnable, uart_ier::kTransmitEmpty);
    EXPECT_EQ(u.Cause(), uart_iir::kTransmitEmpty) << "raised again by 0->1";
    u.Out(reg::kData, '1');  // straight to the shift register: empty again
    u.Out(reg::kData, '2');  // waits: the write cleared THRE
    EXPECT_EQ(u.Cause(), uart_iir::kNonePending);
    u.Out(reg::kInterruptEnable, 0);
    u.Out(reg::kInterruptEnable, uart_ier::kTransmitEmpty);
    EXPECT_EQ(u.Cause(), uart_iir::kNonePending) << "not raised while the holding register is full";
    EXPECT_FALSE(u.out.irq);
    u.At(u.model.CharacterTimeNs());
    EXPECT_TRUE(u.out.irq) << "'1' left, '2' moved on: THRE";
    EXPECT_EQ(u.Cause(), uart_iir::kTransmitEmpty);
    // Masked, the pending THRE waits without driving the line.
    u.Out(reg::kData, '3');
    u.At(3 * u.model.CharacterTimeNs());
    u.Out(reg::kInterruptEnable, uart_ier::kReceivedData);
    EXPECT_FALSE(u.out.irq);
}

TEST(UartModelTest, LineStatusErrorsClearOnRead) {
    struct Case {
        const char* name;
        uint8_t errors;
        uint8_t lsrBits;
    };
    const Case cases[] = {
        {"parity", frame_error::kParity, uart_lsr::kParityError},
        {"framing", frame_error::kFraming, uart_lsr::kFramingError},
        {"break", frame_error::kBreak | frame_error::kFraming, uart_lsr::kBreak | uart_lsr::kFramingError},
    };
    for (UartVariant variant : {UartVariant::k16450, UartVariant::k16550A}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(static_cast<int>(variant)));
            Uart u(variant);
            if (variant == UartVariant::k16550A) u.Out(reg::kFifoControl, 0x01);
            u.Out(reg::kModemControl, uart_mcr::kOut2);
            u.Out(reg::kInterruptEnable, uart_ier::kLineStatus);
            u.Receive(0, c.errors);
            EXPECT_EQ(u.Cause(), uart_iir::kLineStatus);
            const uint8_t first = u.In(reg::kLineStatus);
            EXPECT_EQ(first & uart_lsr::kErrorBits, c.lsrBits);
            EXPECT_TRUE(first & uart_lsr::kDataReady);
            const uint8_t second = u.In(reg::kLineStatus);
            EXPECT_EQ(second & (uart_lsr::kErrorBits | uart_lsr::kFifoError), 0);
            EXPECT_TRUE(second & uart_lsr::kDataReady) << "the byte itself is still there";
            EXPECT_EQ(u.Cause(), uart_iir::kNonePending);
        }
    }
}

// With the FIFO the error shows when its byte reaches the top; bit 7 tells
// earlier that one waits.
TEST(UartModelTest, FifoErrorShowsWhenItsByteIsAtTheTop) {
    Uart u(UartVariant::k16550A);
    u.Out(reg::kFifoControl, 0x01);
    u.Receive('a');
    u.Receive('b', frame_error::kParity);
    u.Receive('c');
    EXPECT_EQ(u.In(reg::kLineStatus) & 0x8F, uart_lsr::kFifoError | uart_lsr::kDataReady);
    EXPECT_EQ(u.In(reg::kData), 'a');
    EXPECT_EQ(u.In(reg::kLineStatus) & 0x8F, uart_lsr::kFifoError | uart_lsr::kParityError | uart_lsr::kDataReady);
    EXPECT_EQ(u.In(reg::kLineStatus) & 0x8F, uart_lsr::kDataReady) << "reported once";
    EXPECT_EQ(u.In(reg::kData), 'b');
    EXPECT_EQ(u.In(reg::kData), 'c');
    EXPECT_EQ(u.In(reg::kLineStatus) & 0x8F, 0);
}

TEST(UartModelTest, ModemStatusDeltasClearOnRead) {
    struct Step {
        uint8_t inputs;
        uint8_t msr;  // first read after the change
    };
    const Step steps[] = {
        {uart_msr::kCts, 0x11},                                   // CTS on: DCTS
        {uart_msr::kCts | uart_msr::kDsr | uart_msr::kDcd, 0xBA},  // DSR, DCD on: DDSR, DDCD
        {uart_msr::kCts | uart_msr::kDsr | uart_msr::kDcd | uart_msr::kRi, 0xF0},  // RI on: no delta
        {uart_msr::kCts | uart_msr::kDsr | uart_msr::kDcd, 0xB4},  // RI off: trailing edge
        {uart_msr::kDsr, 0x29},                                    // CTS, DCD off
    };
    Uart u(UartVariant::k16450);
    u.Out(reg::kModemControl, uart_mcr::kOut2);
    u.Out(reg::kInterruptEnable, uart_ier::kModemStatus);
    for (const Step& s : steps) {
        u.model.SetModemInputs(s.inputs, 0);
        EXPECT_EQ(u.out.irq, (s.msr & uart_msr::kDeltaBits) != 0) << int(s.inputs);
        EXPECT_EQ(u.In(reg::kModemStatus), s.msr) << int(s.inputs);
        EXPECT_EQ(u.In(reg::kModemStatus), s.msr & uart_msr::kLineBits) << "deltas cleared";
        EXPECT_FALSE(u.out.irq);
    }
}

// Loopback: outputs drive the inputs, frames come back to the receiver, the
// pins and the line stay idle, and no interrupt reaches the bus.
TEST(UartModelTest, LoopbackFeedsOutputsToInputs) {
    Uart u(UartVariant::k16550A);
    u.SetDivisor(1, 0x03);
    u.Out(reg::kModemControl, uart_mcr::kDtr | uart_mcr::kRts | uart_mcr::kOut2);
    EXPECT_EQ(u.out.pins, uart_mcr::kDtr | uart_mcr::kRts | uart_mcr::kOut2);
    u.Out(reg::kInterruptEnable, uart_ier::kReceivedData);
    u.Out(reg::kModemControl, uart_mcr::kLoopback | uart_mcr::kDtr | uart_mcr::kOut1);
    EXPECT_EQ(u.out.pins, 0) << "the pins go inactive";
    EXPECT_EQ(u.In(reg::kModemStatus) & uart_msr::kLineBits, uart_msr::kDsr | uart_msr::kRi);
    u.Out(reg::kModemControl, uart_mcr::kLoopback | uart_mcr::kRts | uart_mcr::kOut2);
    EXPECT_EQ(u.In(reg::kModemStatus), uart_msr::kCts | uart_msr::kDcd | uart_msr::kDeltaCts |
                                           uart_msr::kDeltaDsr | uart_msr::kTrailingEdgeRi | uart_msr::kDeltaDcd);
    u.Receive('!');  // from the line: not heard in loopback
    u.Out(reg::kData, 'L');
    u.At(u.model.CharacterTimeNs());
    EXPECT_TRUE(u.out.sent.empty());
    EXPECT_EQ(u.Cause(), uart_iir::kReceivedData);
    EXPECT_FALSE(u.out.irq) << "OUT2's pin is held inactive too";
    EXPECT_EQ(u.In(reg::kData), 'L');
    EXPECT_EQ(u.In(reg::kLineStatus) & uart_lsr::kDataReady, 0);
}

TEST(UartModelTest, Out2GatesTheIrqAndBreakLeavesThroughThePins) {
    Uart u(UartVariant::k16450);
    u.Out(reg::kInterruptEnable, uart_ier::kReceivedData);
    u.Receive('x');
    EXPECT_FALSE(u.out.irq) << "cause pending, OUT2 off";
    u.Out(reg::kModemControl, uart_mcr::kOut2);
    EXPECT_TRUE(u.out.irq);
    u.Out(reg::kModemControl, uart_mcr::kDtr);
    EXPECT_FALSE(u.out.irq);
    u.Out(reg::kLineControl, 0x03 | uart_lcr::kBreak);
    EXPECT_TRUE(u.out.breakOn);
    u.Out(reg::kLineControl, 0x03);
    EXPECT_FALSE(u.out.breakOn);
}

// The data-available interrupt comes when the FIFO holds the trigger level.
TEST(UartModelTest, ReceiveTriggerLevels) {
    const struct {
        uint8_t fcr;
        int level;
    } cases[] = {{0x01, 1}, {0x41, 4}, {0x81, 8}, {0xC1, 14}};
    for (const auto& c : cases) {
        Uart u(UartVariant::k16550A);
        u.Out(reg::kFifoControl, c.fcr);
        u.Out(reg::kInterruptEnable, uart_ier::kReceivedData);
        for (int i = 1; i <= c.level; ++i) {
            u.Receive('0');
            EXPECT_EQ(u.Cause(), i < c.level ? uart_iir::kNonePending : uart_iir::kReceivedData)
                << "level " << c.level << " after " << i;
        }
        u.In(reg::kData);
        EXPECT_EQ(u.Cause(), uart_iir::kNonePending) << "below level " << c.level << " again";
    }
}

// Fewer bytes than the trigger level: a time-out after 4 character times
// without a byte in or out; a read clears it and starts the timer again.
TEST(UartModelTest, CharacterTimeout) {
    Uart u(UartVariant::k16550A);
    u.SetDivisor(12, 0x03);
    const uint64_t ct = u.model.CharacterTimeNs();
    u.Out(reg::kFifoControl, 0xC1);
    u.Out(reg::kInterruptEnable, uart_ier::kReceivedData);
    u.Out(reg::kModemControl, uart_mcr::kOut2);
    u.At(1000);
    u.Receive('a');
    u.At(1000 + ct);
    u.Receive('b');
    u.Receive('c');
    const uint64_t last = 1000 + ct;
    u.At(last + 4 * ct - 1);
    EXPECT_EQ(u.Cause(), uart_iir::kNonePending);
    EXPECT_EQ(u.model.NextDeadlineNs(), last + 4 * ct);
    u.At(last + 4 * ct);
    EXPECT_TRUE(u.out.irq);
    EXPECT_EQ(u.In(reg::kInterruptId), uart_iir::kFifoEnabled | uart_iir::kCharacterTimeout);
    EXPECT_EQ(u.In(reg::kData), 'a');
    EXPECT_EQ(u.Cause(), uart_iir::kNonePending) << "the read cleared it";
    const uint64_t read = u.now;
    u.At(read + 4 * ct);
    EXPECT_EQ(u.Cause(), uart_iir::kCharacterTimeout) << "two bytes left: again";
    EXPECT_EQ(u.In(reg::kData), 'b');
    EXPECT_EQ(u.In(reg::kData), 'c');
    u.At(read + 100 * ct);
    EXPECT_EQ(u.Cause(), uart_iir::kNonePending) << "empty: no time-out";
}

// The 16550A's transmit FIFO takes 16 bytes at once; they still leave one
// character time apart.
TEST(UartModelTest, TransmitFifoHoldsSixteen) {
    Uart u(UartVariant::k16550A);
    u.SetDivisor(1, 0x03);
    u.Out(reg::kFifoControl, 0x01);
    const std::string text = "0123456789ABCDEFG";  // 17: one in the shift register, 16 waiting
    for (char c : text) u.Out(reg::kData, static_cast<uint8_t>(c));
    u.Out(reg::kData, 'X');  // FIFO full: lost
    const uint64_t ct = u.model.CharacterTimeNs();
    u.At(17 * ct);
    std::string sent;
    for (const Sent& s : u.out.sent) sent.push_back(static_cast<char>(s.byte));
    EXPECT_EQ(sent, text);
    EXPECT_EQ(u.out.sent.back().atNs, 17 * ct);
}

TEST(UartModelTest, ResetGivesPowerOnValues) {
    for (UartVariant variant : kAllVariants) {
        Uart u(variant);
        u.Out(reg::kInterruptEnable, 0x0F);
        u.Out(reg::kModemControl, 0x1F);
        u.Out(reg::kFifoControl, 0xC1);
        u.Receive('z');
        u.model.Reset(0);
        EXPECT_EQ(u.In(reg::kInterruptEnable), 0);
        EXPECT_EQ(u.In(reg::kInterruptId), uart_iir::kNonePending);
        EXPECT_EQ(u.In(reg::kModemControl), 0);
        EXPECT_EQ(u.In(reg::kLineStatus), 0x60);
        EXPECT_EQ(u.out.pins, 0);
    }
}

}  // namespace
