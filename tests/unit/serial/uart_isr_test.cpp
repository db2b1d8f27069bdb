// The interrupt handler and the rings: receive errors, overflow, peeking,
// sending, the full output ring, and both kinds of flow control.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "serial/uart_registers.h"
#include "tests/unit/serial/serial_fixture.h"

namespace serial_test {
namespace {

using hostpc::UartVariant;
using hostpc::frame_error::kFraming;
using hostpc::frame_error::kNone;
using hostpc::frame_error::kParity;
using namespace port_status;

// The tests call the port functions as a program would and let the virtual UART raise the
// interrupts. Several also look straight into ComPort fields, so a change to how the rings,
// shadows or flow flags are kept shows here even when the port functions still give the same
// results.
class UartIsrTest : public SerialTest {
protected:
    // Reads every waiting byte, recording the status after each read.
    static void ReadAll(ComPort* port, std::string& bytes, std::vector<uint16_t>& statuses) {
        // PortStatus is overwritten by later port calls, so it is recorded right after the read it
        // belongs to. One status per byte also makes the length of the list a check on how many
        // bytes were stored.
        while (PortCharReady(port)) {
            uint8_t ch = 0;
            PortGetChar(port, ch);
            bytes.push_back(static_cast<char>(ch));
            statuses.push_back(PortStatus);
        }
    }
    static size_t Count(const std::string& text, char ch) {
        size_t n = 0;
        for (char c : text) n += c == ch;
        return n;
    }
};

// ---------------------------------------------------------------------------
struct Frame {
    uint8_t byte;
    uint8_t errors;
};

// Each row describes how frames arrive and what the program then reads. The codes in statuses
// belong to reads, not to frames: an error is reported by the next read, whichever byte that read
// returns.
struct ReceiveCase {
    const char* name;
    UartVariant variant;
    bool fifoOn;        // the BBS left the FIFO on
    // Without a FIFO this is what causes an overrun, since the second frame finds the first still
    // unread.
    bool together;      // every frame arrives before the handler runs
    uint16_t inSize;
    std::vector<Frame> frames;
    std::vector<uint16_t> statuses;  // after each PortGetChar until the ring is empty
    const char* bytes;               // nullptr: which bytes survive is the UART's business
    // Has to be looked at before reading, because the read that reports the loss sets the count
    // back to 0.
    uint16_t lost;                   // lostCount before the first read
};

// Gives clean frames with consecutive codes, so a missing or misplaced byte can be named: 'a' and
// 20 give "a" to "t", of which a ring of 10 keeps "a" to "j".
std::vector<Frame> Letters(char first, int count) {
    std::vector<Frame> frames;
    for (int i = 0; i < count; ++i) frames.push_back({static_cast<uint8_t>(first + i), kNone});
    return frames;
}

// The codes seen here are 12901 for an overrun, 12902 for parity, 12903 for framing and 12921 for
// a full ring. When several errors are pending, one is reported and all are cleared: the overrun
// goes before parity, and parity before framing. A full ring keeps the oldest bytes and drops the
// new ones.
const ReceiveCase kReceiveCases[] = {
    {"framing error then three good bytes", UartVariant::k16450, false, false, 100,
     {{'A', kFraming}, {'B', kNone}, {'C', kNone}, {'D', kNone}}, {12903, 0, 0, 0}, "ABCD", 0},
    {"framing error then three good bytes, FIFO on", UartVariant::k16550A, true, true, 100,
     {{'A', kFraming}, {'B', kNone}, {'C', kNone}, {'D', kNone}}, {12903, 0, 0, 0}, "ABCD", 0},
    {"parity error alone", UartVariant::k16450, false, false, 100, {{'p', kParity}}, {12902}, "p", 0},
    {"overrun with parity: overrun wins, parity is never reported", UartVariant::k16450, false, true, 100,
     {{'x', kParity}, {'y', kNone}}, {12901}, nullptr, 0},
    {"overrun alone", UartVariant::k16450, false, true, 100, {{'x', kNone}, {'y', kNone}}, {12901}, nullptr, 0},
    {"parity and framing on two bytes: one code, both cleared", UartVariant::k16450, false, false, 100,
     {{'a', kParity}, {'b', kFraming}}, {12902, 0}, "ab", 0},
    {"20 bytes into a ring of 10", UartVariant::k16450, false, false, 10, Letters('a', 20),
     {12921, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "abcdefghij", 10},
    {"ring of 10 exactly full", UartVariant::k16450, false, false, 10, Letters('a', 10),
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "abcdefghij", 0},
    {"16 bytes in one burst through the FIFO", UartVariant::k16550A, true, true, 100, Letters('a', 16),
     std::vector<uint16_t>(16, 0), "abcdefghijklmnop", 0},
};

TEST_F(UartIsrTest, ReceiveErrorsAreReportedOnceByTheNextRead) {
    for (const ReceiveCase& c : kReceiveCases) {
        // The UART of the previous case must leave the bus before another is put at the same
        // address. Its port was closed at the end of the loop, which is the order TearDown keeps
        // too.
        uarts_.clear();
        UartTestOptions options;
        options.variant = c.variant;
        UartTestPort& uart = AddUart(kCom1, options);
        // Written before the open, because the open has to meet a FIFO that is already on.
        if (c.fifoOn) pc::OutPort(kCom1.base + uart_reg::kFifoControl, uart_reg::kFcrOnTrigger14);
        ComPort* port = OpenAt9600(0, c.inSize, 100);
        ASSERT_NE(port, nullptr) << c.name;
        if (c.together) {
            // With interrupts off the frames pile up in the UART, and the handler first runs when
            // they are restored. The 16450 then has one byte left and an overrun, while the 16550A
            // holds up to 16 frames in its FIFO.
            const pc::InterruptState saved = pc::SaveAndDisableInterrupts();
            for (const Frame& f : c.frames) uart.ReceiveFrame(f.byte, f.errors);
            pc::RestoreInterrupts(saved);
        } else {
            for (const Frame& f : c.frames) Receive(uart, f.byte, f.errors);
        }
        // Four frames stay below the trigger level of 14, so no interrupt comes for them until the
        // line has been quiet for about four character times.
        RunChars(8);  // the FIFO's character time-out
        EXPECT_EQ(port->lostCount, c.lost) << c.name;
        std::string bytes;
        std::vector<uint16_t> statuses;
        ReadAll(port, bytes, statuses);
        EXPECT_EQ(statuses, c.statuses) << c.name;
        if (c.bytes != nullptr) {
            EXPECT_EQ(bytes, c.bytes) << c.name;
        }
        // The first read has reported the loss, so the count must be back at 0 and the same loss
        // cannot be reported twice.
        EXPECT_EQ(port->lostCount, 0) << c.name;
        // Empty now: 255 and 2922, nothing else changes.
        uint8_t ch = 0;
        PortGetChar(port, ch);
        EXPECT_EQ(ch, 255) << c.name;
        EXPECT_EQ(PortStatus, kNoByte) << c.name;
        EXPECT_EQ(port->inCount, 0) << c.name;
        // The errors were cleared: a clean byte now reads clean.
        Receive(uart, 'Z');
        // A single byte is below the trigger level as well, so with the FIFO on it reaches the
        // ring by the time-out.
        RunChars(8);
        PortGetChar(port, ch);
        EXPECT_EQ(ch, 'Z') << c.name;
        EXPECT_EQ(PortStatus, 0) << c.name;
        // Closes through the fixture's own variable and not through the local copy: the close sets
        // the variable it is given to null, and TearDown then skips it.
        PortClose(ports_.back());
    }
}

// Looks at the port's fields and not at PortStatus. breakSeen is false after the open and turns
// true once the handler has served the frame, while the byte that comes with the break is stored
// like other input.
TEST_F(UartIsrTest, BreakIsSeenButNeverReportedAsABreak) {
    UartTestOptions options;
    options.variant = UartVariant::k16450;
    UartTestPort& uart = AddUart(kCom1, options);
    ComPort* port = OpenAt9600(0);
    ASSERT_NE(port, nullptr);
    EXPECT_FALSE(port->breakSeen);
    uart.ReceiveBreak();
    hostpc::Pump();
    EXPECT_TRUE(port->breakSeen);
    EXPECT_EQ(port->inCount, 1);  // the 00h frame of the break
}

// ---------------------------------------------------------------------------
TEST_F(UartIsrTest, PeekSeesWhatGetCharWillTakeAcrossTheWrap) {
    UartTestPort& uart = AddUart(kCom1);
    ComPort* port = OpenAt9600(0, 10, 100);
    ASSERT_NE(port, nullptr);
    // 8 in, 6 out, 6 in: the ring's contents wrap past its end.
    for (char c : std::string("abcdefgh")) Receive(uart, static_cast<uint8_t>(c));
    // Leaves "g" and "h" in the last places but two of a ring of 10. Of the next six bytes "i" and
    // "j" fill it to its end, and "k" to "n" go to its start.
    for (int i = 0; i < 6; ++i) {
        uint8_t ch = 0;
        PortGetChar(port, ch);
    }
    for (char c : std::string("ijklmn")) Receive(uart, static_cast<uint8_t>(c));
    ASSERT_EQ(port->inCount, 8);
    // The index counts from 1 for the next byte to be read. Indexes 1 to 4 lie before the wrap, 5
    // and 8 after it. 0, 9 and 65535 name no waiting byte and give 255 with kNoByte; the largest
    // value also catches a sum that overflows 16 bits.
    const struct {
        uint16_t index;
        uint8_t ch;
        uint16_t status;
    } cases[] = {
        {1, 'g', 0}, {2, 'h', 0}, {3, 'i', 0}, {4, 'j', 0}, {5, 'k', 0}, {8, 'n', 0},
        {9, 255, kNoByte}, {0, 255, kNoByte}, {65535, 255, kNoByte},
    };
    for (const auto& c : cases) {
        uint8_t ch = 0;
        PortPeekChar(port, ch, c.index);
        EXPECT_EQ(ch, c.ch) << c.index;
        EXPECT_EQ(PortStatus, c.status) << c.index;
        EXPECT_EQ(port->inCount, 8) << c.index << ": a peek takes nothing";
    }
    std::string bytes;
    std::vector<uint16_t> statuses;
    // Reading everything after the peeks shows that they moved neither the start of the ring nor
    // its count.
    ReadAll(port, bytes, statuses);
    EXPECT_EQ(bytes, "ghijklmn");
}

// ---------------------------------------------------------------------------
// Sending: one byte per transmit interrupt, in order, then idle again.
TEST_F(UartIsrTest, QueuedBytesLeaveInOrderOnePerCharacterTime) {
    // The kinds differ in their FIFOs, but the order of the bytes and the idle state at the end
    // must be the same for all four.
    const UartVariant variants[] = {UartVariant::k8250, UartVariant::k16450, UartVariant::k16550,
                                    UartVariant::k16550A};
    for (UartVariant variant : variants) {
        uarts_.clear();
        UartTestOptions options;
        options.variant = variant;
        UartTestPort& uart = AddUart(kCom1, options);
        ComPort* port = OpenAt9600(0);
        ASSERT_NE(port, nullptr);
        const std::string text = "Hello, caller!";
        for (char c : text) PortPutChar(port, static_cast<uint8_t>(c));
        EXPECT_EQ(PortStatus, 0);
        // The text has 14 characters; the two extra character times let the last byte leave the
        // shift register and the handler see the empty ring.
        RunChars(static_cast<uint32_t>(text.size()) + 2);
        EXPECT_EQ(uart.TransmittedText(), text) << static_cast<int>(variant);
        EXPECT_EQ(port->outCount, 0);
        // With the ring run dry, the transmitter counts as idle and its interrupt is off. The two
        // flags belong together: a port marked busy with no interrupt to come would have nothing
        // to set it going again.
        EXPECT_TRUE(port->txIdle);
        EXPECT_FALSE(port->txInterruptOn);
        PortClose(ports_.back());
    }
}

TEST_F(UartIsrTest, FullOutputRingDropsTheByteAndOutReadyTellsSo) {
    UartTestPort& uart = AddUart(kCom1);
    ComPort* port = OpenAt9600(0, 100, 10);
    ASSERT_NE(port, nullptr);
    // CTS gating serves here to stop the ring from draining. With CTS off no byte leaves, so ten
    // bytes fill the ring of 10 exactly and the eleventh has no place.
    PortSetHardwareFlow(port, true, 80, 20, hardware_flow::kGateCts);
    uart.SetCts(false);
    hostpc::Pump();
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(PortOutReady(port)) << i;
        PortPutChar(port, static_cast<uint8_t>('0' + i));
        EXPECT_EQ(PortStatus, 0) << i;
    }
    EXPECT_FALSE(PortOutReady(port));
    EXPECT_EQ(PortOutFree(port), 0);
    // The byte that does not fit is the new one. The ten already queued must go out complete and
    // in order once CTS is back.
    PortPutChar(port, 'X');
    EXPECT_EQ(PortStatus, 12921);
    uart.SetCts(true);
    RunChars(14);
    EXPECT_EQ(uart.TransmittedText(), "0123456789");
    EXPECT_TRUE(PortOutReady(port));
    EXPECT_EQ(PortOutFree(port), 10);
}

TEST_F(UartIsrTest, UnbufferedOutputWritesOnlyToAnEmptyTransmitter) {
    UartTestPort& uart = AddUart(kCom1);
    ComPort* port = OpenAt9600(0);
    ASSERT_NE(port, nullptr);
    // Without buffering a byte goes straight to the UART and the output ring is not used, so the
    // room for waiting bytes is the holding register alone.
    port->bufferedOutput = false;
    PortPutChar(port, 'a');  // straight into the shift register
    EXPECT_EQ(PortStatus, 0);
    PortPutChar(port, 'b');  // waits in the holding register
    EXPECT_EQ(PortStatus, 0);
    EXPECT_FALSE(PortOutReady(port));
    // The shift register has "a" and the holding register "b", so "c" is refused with the same
    // code as for a full ring, and "b" is not overwritten.
    PortPutChar(port, 'c');
    EXPECT_EQ(PortStatus, 12921);
    RunChars(3);
    EXPECT_EQ(uart.TransmittedText(), "ab");
    EXPECT_TRUE(PortOutReady(port));
}

// A kick starts the sending of what is queued, so it has to look at the count first. Taking a byte
// from an empty ring would send a stale one and upset outCount.
TEST_F(UartIsrTest, KickWithNothingQueuedSendsNothing) {
    UartTestPort& uart = AddUart(kCom1);
    ComPort* port = OpenAt9600(0);
    ASSERT_NE(port, nullptr);
    PortKickSend(port);
    RunChars(3);
    EXPECT_TRUE(uart.Transmitted().empty());
    EXPECT_EQ(port->outCount, 0);
}

// ---------------------------------------------------------------------------
// Pacing the caller: XOFF once at the high-water mark, XON below the
// low-water mark: at once from PortGetChar, queued after a flush. The
// output is held by CTS gating meanwhile, so "at once" and "queued" show.
TEST_F(UartIsrTest, XoffAtHighWaterXonBelowLowWater) {
    UartTestPort& uart = AddUart(kCom1);
    ComPort* port = OpenAt9600(0, 100, 100);
    ASSERT_NE(port, nullptr);
    PortSetSoftwareFlow(port, true, 80, 20, software_flow::kPaceCaller);
    ASSERT_EQ(PortStatus, 0);
    // Both kinds of flow control are on together. The gating holds queued output later in the
    // test, while the pacing characters must still get through.
    PortSetHardwareFlow(port, true, 80, 20, hardware_flow::kGateCts);
    ASSERT_EQ(PortStatus, 0);
    const std::string output = "0123456789";
    auto xoffs = [&] { return Count(uart.TransmittedText(), '\x13'); };
    auto xons = [&] { return Count(uart.TransmittedText(), '\x11'); };
    // The handler compares the count before it stores the arriving byte. These 80 arrive while 0
    // to 79 are waiting, so the mark of 80 is not reached yet; the next one finds 80 waiting and
    // sets off the XOFF.
    for (int i = 0; i < 80; ++i) Receive(uart, 'a');
    RunChars(2);
    EXPECT_EQ(xoffs(), 0u) << "80 waiting, none arrived at 80";
    Receive(uart, 'b');  // arrives while 80 wait
    RunChars(2);
    EXPECT_EQ(xoffs(), 1u);
    // State 3 means that flow control is on and the caller is being held. It returns to 1, on with
    // nothing held, when the XON goes out.
    EXPECT_EQ(PortSoftwareFlowState(port), 3);
    for (int i = 0; i < 5; ++i) Receive(uart, 'c');
    RunChars(2);
    EXPECT_EQ(xoffs(), 1u) << "sent once";
    EXPECT_EQ(port->inCount, 86) << "the bytes are stored all the same";

    uart.SetCts(false);
    hostpc::Pump();
    for (char c : output) PortPutChar(port, static_cast<uint8_t>(c));
    uint8_t ch = 0;
    while (port->inCount > 20) PortGetChar(port, ch);
    RunChars(2);
    EXPECT_EQ(xons(), 0u) << "20 left is not below 20";
    PortGetChar(port, ch);  // leaves 19
    RunChars(2);
    // The XON passes by both the ring and the CTS gate. If it had to wait for CTS, a caller who
    // holds us while we hold him would leave both sides stuck.
    EXPECT_EQ(uart.TransmittedText(), "\x13\x11") << "the XON goes out ahead of the queued output";
    EXPECT_EQ(port->outCount, output.size());
    EXPECT_EQ(PortSoftwareFlowState(port), 1);
    uart.SetCts(true);
    RunChars(12);
    EXPECT_EQ(uart.TransmittedText(), "\x13\x11" + output);

    // Again to the mark, then a flush of the input: the XON is queued behind.
    uart.ClearTransmitted();
    while (port->inCount < 81) Receive(uart, 'd');
    // The count went from 19 to 81, so the last byte arrived while 80 were waiting and a new XOFF
    // was due. That it comes also shows that the earlier XON cleared the hold.
    RunChars(2);
    EXPECT_EQ(uart.TransmittedText(), "\x13");
    uart.SetCts(false);
    hostpc::Pump();
    for (char c : output) PortPutChar(port, static_cast<uint8_t>(c));
    // Flushes the input alone; the ten queued output bytes must survive. The count drops to 0,
    // below the mark, so an XON is due, and here it takes its place behind the output and waits
    // for CTS with it.
    PortFlush(port, true, false);
    EXPECT_EQ(port->inCount, 0);
    RunChars(2);
    EXPECT_EQ(uart.TransmittedText(), "\x13");
    uart.SetCts(true);
    RunChars(14);
    EXPECT_EQ(uart.TransmittedText(), "\x13" + output + "\x11");
}

// Obeying the caller: XOFF stops sending after the byte in flight, XON
// resumes; neither is stored.
TEST_F(UartIsrTest, CallersXoffAndXonHoldAndResumeSending) {
    // With kObeyCaller alone, the thresholds are not used and may be 0. The incoming XOFF and XON
    // are acted on in the handler and kept out of the ring.
    UartTestPort& uart = AddUart(kCom1);
    ComPort* port = OpenAt9600(0);
    ASSERT_NE(port, nullptr);
    PortSetSoftwareFlow(port, true, 0, 0, software_flow::kObeyCaller);
    ASSERT_EQ(PortStatus, 0);
    const std::string text = "ABCDEFGHIJ";
    for (char c : text) PortPutChar(port, static_cast<uint8_t>(c));
    RunChars(2);
    Receive(uart, 0x13);
    // Counts what had left when the XOFF came. Up to two more may follow, one from the shift
    // register and one from the holding register, since the handler cannot take those back.
    const size_t atXoff = uart.Transmitted().size();
    RunChars(20);
    const size_t held = uart.Transmitted().size();
    EXPECT_LE(held, atXoff + 2) << "at most the bytes already in the UART go out";
    EXPECT_LT(held, text.size());
    EXPECT_EQ(port->inCount, 0) << "XOFF is not stored";
    // State 2 means that flow control is on and our own sending is held, as against 3, where the
    // caller is held.
    EXPECT_EQ(PortSoftwareFlowState(port), 2);
    Receive(uart, 0x11);
    RunChars(20);
    EXPECT_EQ(uart.TransmittedText(), text);
    EXPECT_EQ(port->inCount, 0) << "XON is not stored";
    EXPECT_EQ(PortSoftwareFlowState(port), 1);
    // Other bytes are stored as usual.
    Receive(uart, 'q');
    EXPECT_EQ(port->inCount, 1);
}

TEST_F(UartIsrTest, FlowCharsChangeOnlyWhenDifferentAndResumeRestarts) {
    UartTestPort& uart = AddUart(kCom1);
    ComPort* port = OpenAt9600(0);
    ASSERT_NE(port, nullptr);
    PortSetSoftwareFlow(port, true, 0, 0, software_flow::kObeyCaller);
    // Two equal characters would make XON and XOFF impossible to tell apart, so the pair is
    // refused and the defaults 11h and 13h stay.
    PortSetFlowChars(port, 'X', 'X', false);
    EXPECT_EQ(port->xonChar, 0x11);
    EXPECT_EQ(port->xoffChar, 0x13);
    PortSetFlowChars(port, 'Q', 'S', false);
    EXPECT_EQ(port->xonChar, 'Q');
    EXPECT_EQ(port->xoffChar, 'S');
    // Arrives before anything is queued, so the hold has to stop the very first byte and not just
    // the ones after it.
    Receive(uart, 'S');  // the new XOFF
    for (char c : std::string("abc")) PortPutChar(port, static_cast<uint8_t>(c));
    RunChars(5);
    EXPECT_TRUE(uart.Transmitted().empty());
    // The pair is the same as before, so what counts is the last argument: it ends the hold
    // without an XON from the caller, and the three queued bytes go out.
    PortSetFlowChars(port, 'Q', 'S', true);  // resume
    RunChars(5);
    EXPECT_EQ(uart.TransmittedText(), "abc");
}

// To pace the caller, the marks must satisfy 10 <= low <= high <= size of the input ring, here
// 100. So 100/10 is accepted, while 101/20, 80/81 and 80/9 are refused. Obeying the caller uses no
// marks and takes even 9/500.
TEST_F(UartIsrTest, SoftwareFlowThresholds) {
    AddUart(kCom1);
    ComPort* port = OpenAt9600(0, 100, 100);
    ASSERT_NE(port, nullptr);
    const struct {
        const char* name;
        uint8_t flags;
        uint16_t high, low;
        uint16_t status;
    } cases[] = {
        {"obey alone takes any thresholds", software_flow::kObeyCaller, 9, 500, 0},
        {"pace 80/20", software_flow::kPaceCaller, 80, 20, 0},
        {"pace high 9", software_flow::kPaceCaller, 9, 9, kBadThresholds},
        {"pace high above the ring", software_flow::kPaceCaller, 101, 20, kBadThresholds},
        {"pace high at the ring", software_flow::kPaceCaller, 100, 10, 0},
        {"pace low above high", software_flow::kPaceCaller, 80, 81, kBadThresholds},
        {"pace low 9", software_flow::kPaceCaller, 80, 9, kBadThresholds},
    };
    for (const auto& c : cases) {
        // Turns flow control off between the cases, so that the settings a refusal has to keep are
        // known: mode 0.
        PortSetSoftwareFlow(port, false, 0, 0, 0);
        PortSetSoftwareFlow(port, true, c.high, c.low, c.flags);
        EXPECT_EQ(PortStatus, c.status) << c.name;
        EXPECT_EQ(port->swFlowMode, c.status == 0 ? c.flags : 0) << c.name << ": a refusal keeps the settings";
    }
}

TEST_F(UartIsrTest, HardwareFlowSettings) {
    AddUart(kCom1);
    ComPort* port = OpenAt9600(0, 100, 100);
    ASSERT_NE(port, nullptr);
    using namespace hardware_flow;
    const struct {
        const char* name;
        uint16_t flags;
        uint16_t high, low;
        uint16_t status;
        // gate holds the modem status bits that sending waits for, and level the values wanted in
        // them. lines holds the modem control bits used to hold the caller, and run the values
        // that let him send. "DSR inverted and CTS" gives gate 0x30 and level 0x10: CTS must be on
        // and DSR off.
        uint8_t gate, level, lines, run;
    } cases[] = {
        {"no flag", 0, 80, 20, kNoFlowFlags, 0, 0, 0, 0},
        {"high above the ring", kUseRts, 101, 20, kBadThresholds, 0, 0, 0, 0},
        {"low above high", kUseRts, 50, 51, kBadThresholds, 0, 0, 0, 0},
        {"CTS", kGateCts, 80, 20, 0, 0x10, 0x10, 0, 0},
        {"CTS inverted", kGateCts | kCtsInverted, 80, 20, 0, 0x10, 0x00, 0, 0},
        {"DSR", kGateDsr, 80, 20, 0, 0x20, 0x20, 0, 0},
        {"DSR inverted and CTS", kGateDsr | kDsrInverted | kGateCts, 80, 20, 0, 0x30, 0x10, 0, 0},
        {"DTR", kUseDtr, 80, 20, 0, 0, 0, 0x01, 0x01},
        {"DTR inverted", kUseDtr | kDtrInverted, 80, 20, 0, 0, 0, 0x01, 0x00},
        {"RTS", kUseRts, 80, 20, 0, 0, 0, 0x02, 0x02},
        {"RTS inverted and DTR", kUseRts | kRtsInverted | kUseDtr, 80, 20, 0, 0, 0, 0x03, 0x01},
    };
    for (const auto& c : cases) {
        PortSetHardwareFlow(port, false, 0, 0, 0);
        PortSetHardwareFlow(port, true, c.high, c.low, c.flags);
        EXPECT_EQ(PortStatus, c.status) << c.name;
        EXPECT_EQ(port->lineGateMask, c.gate) << c.name;
        EXPECT_EQ(port->hwFlowLines, c.lines) << c.name;
        // After a refusal, gate and lines are 0, so level and run have no bits to apply to and are
        // not compared.
        if (c.status == 0) {
            EXPECT_EQ(port->lineLevelMask, c.level) << c.name;
            EXPECT_EQ(port->hwRunLevels, c.run) << c.name;
            EXPECT_EQ(PortHardwareFlowState(port), 1) << c.name;
        } else {
            EXPECT_EQ(PortHardwareFlowState(port), 0) << c.name;
        }
    }
}

// CTS gating: queued bytes wait while CTS is off; the modem status interrupt
// of CTS coming on restarts the sending.
TEST_F(UartIsrTest, CtsGatingRestartedByModemStatusInterrupt) {
    UartTestPort& uart = AddUart(kCom1);
    ComPort* port = OpenAt9600(0);
    ASSERT_NE(port, nullptr);
    PortSetHardwareFlow(port, true, 80, 20, hardware_flow::kGateCts);
    uart.SetCts(false);
    hostpc::Pump();
    // msrShadow is the handler's copy of the modem status, so the interrupt has to be served
    // before the copy shows CTS off.
    EXPECT_EQ(port->msrShadow & uart_reg::kMsrCts, 0);
    for (char c : std::string("HELLO")) PortPutChar(port, static_cast<uint8_t>(c));
    RunChars(10);
    EXPECT_TRUE(uart.Transmitted().empty());
    EXPECT_EQ(port->outCount, 5);
    EXPECT_EQ(PortHardwareFlowState(port), 2);
    uart.SetCts(true);
    hostpc::Pump();
    // Reading the modem status register clears its delta bits, so the handler collects them in the
    // shadow for the program to fetch later.
    EXPECT_NE(port->msrShadow & uart_reg::kMsrDeltaCts, 0);
    RunChars(10);
    EXPECT_EQ(uart.TransmittedText(), "HELLO");
    uart.SetDsr(false);  // another modem status interrupt: the UART's CTS delta reads clear now
    hostpc::Pump();
    EXPECT_EQ(port->msrShadow & uart_reg::kMsrDsr, 0);
    EXPECT_NE(port->msrShadow & uart_reg::kMsrDeltaCts, 0) << "the delta stays until taken";
    // Taking the status hands over the collected deltas and clears them in the shadow, so one
    // change of a line is seen once by the program.
    EXPECT_NE(PortTakeModemStatus(port, 0xF0) & uart_reg::kMsrDeltaCts, 0);
    EXPECT_EQ(port->msrShadow & uart_reg::kMsrStickyDeltas, 0);
    EXPECT_EQ(PortHardwareFlowState(port), 1);
    // Off again in the middle of a text: the rest waits.
    uart.ClearTransmitted();
    for (char c : std::string("0123456789")) PortPutChar(port, static_cast<uint8_t>(c));
    RunChars(3);
    uart.SetCts(false);
    RunChars(10);
    // How many bytes had left is not fixed, since the UART may still finish what it holds. What
    // counts is that some are left and that ten more character times do not change the number.
    const size_t held = uart.Transmitted().size();
    EXPECT_LT(held, 10u);
    RunChars(10);
    EXPECT_EQ(uart.Transmitted().size(), held);
    uart.SetCts(true);
    RunChars(12);
    // The whole text in order shows that the byte at the break was neither lost nor sent twice.
    EXPECT_EQ(uart.TransmittedText(), "0123456789");
}

// Holding the caller with RTS: dropped at the high-water mark, raised again
// below the low-water mark by PortGetChar, or by a flush of the input.
TEST_F(UartIsrTest, RtsHoldsTheCallerBetweenTheMarks) {
    UartTestPort& uart = AddUart(kCom1);
    ComPort* port = OpenAt9600(0, 40, 100);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(uart.Rts());
    PortSetHardwareFlow(port, true, 30, 10, hardware_flow::kUseRts);
    ASSERT_EQ(PortStatus, 0);
    // As with XOFF, the count is compared before the byte is stored: the 30th byte finds 29
    // waiting and leaves RTS up, and the 31st finds 30 and drops it.
    for (int i = 0; i < 30; ++i) Receive(uart, 'a');
    EXPECT_TRUE(uart.Rts()) << "30 waiting, none arrived at 30";
    Receive(uart, 'b');
    EXPECT_FALSE(uart.Rts());
    EXPECT_TRUE(uart.Dtr()) << "only the flow line moves";
    EXPECT_EQ(PortHardwareFlowState(port), 3);
    uint8_t ch = 0;
    while (port->inCount > 10) PortGetChar(port, ch);
    EXPECT_FALSE(uart.Rts()) << "10 left is not below 10";
    // Leaves 9, the first count below the low mark of 10. The gap between the marks keeps RTS from
    // switching with every byte.
    PortGetChar(port, ch);
    EXPECT_TRUE(uart.Rts());
    EXPECT_EQ(PortHardwareFlowState(port), 1);
    // Held again, then released by a flush.
    while (port->inCount <= 30) Receive(uart, 'c');
    // The filling stopped at 31, so the last byte arrived while 30 were waiting, the same point as
    // the first time.
    EXPECT_FALSE(uart.Rts());
    // No PortGetChar will run on an emptied ring, so the flush itself has to raise the line and
    // clear rxHeld, or the caller would stay held.
    PortFlush(port, true, false);
    EXPECT_TRUE(uart.Rts());
    EXPECT_FALSE(port->rxHeld);
}

// Turning flow control off only stops it: the lines and rxHeld stay as
// they are, no XON goes out, and sending that was held goes on with the
// next byte the program queues.
struct FlowOffCase {
    const char* name;
    std::function<void(ComPort*, UartTestPort&)> hold;  // flow control on, and holding
    std::function<void(ComPort*)> turnOff;
    std::function<void(ComPort*, UartTestPort&)> check;  // 20 characters after turning it off
    bool sendingHeld = false;  // then the next byte queued ("!") sends what was held, and itself
    const char* transmitted = "";  // everything sent in the end
};

// Every case becomes a test of its own on a fresh machine, so lines left down or holds left set by
// one case do not reach the next.
class FlowControlOff : public UartIsrTest, public testing::WithParamInterface<FlowOffCase> {};

// Does the same as the fixture's Receive, which is protected and so cannot be called from these
// free functions and the lambdas in the case table.
void ReceiveOne(UartTestPort& uart, uint8_t byte) {
    uart.ReceiveFrame(byte);
    hostpc::Pump();
}
// Stops at 31 waiting bytes: the last one arrives while 30 wait, which is what sets off a hold at
// a high mark of 30. The ring of 40 still has room, so nothing is lost.
void FillPast30(ComPort* port, UartTestPort& uart) {
    while (port->inCount <= 30) ReceiveOne(uart, 'a');
}
void QueueHello(ComPort* port) {
    for (char ch : std::string("HELLO")) PortPutChar(port, static_cast<uint8_t>(ch));
}

// Each step gets 20 character times, so an unwanted byte or line change set off by it has time to
// appear before the next step. The transmitted text is never cleared, so the last comparison
// covers the whole run, the holding phase included.
TEST_P(FlowControlOff, LeavesTheLinesAsTheyAre) {
    const FlowOffCase& c = GetParam();
    UartTestPort& uart = AddUart(kCom1);
    ComPort* port = OpenAt9600(0, 40, 100);
    ASSERT_NE(port, nullptr);
    c.hold(port, uart);
    // An ASSERT that fails inside a lambda returns from the lambda alone, so the steps from here
    // on still run.
    RunChars(20);
    c.turnOff(port);
    RunChars(20);
    c.check(port, uart);
    // Turning flow control off does not start the transmitter; the next queued byte does. It goes
    // behind the five that were held, hence "HELLO!".
    if (c.sendingHeld) PortPutChar(port, '!');
    RunChars(20);
    EXPECT_EQ(uart.TransmittedText(), c.transmitted);
}

// Runs 20 character times after the turn-off and before the "!", so an empty text shows that the
// held bytes did not start by themselves.
void NothingSent(ComPort*, UartTestPort& uart) { EXPECT_EQ(uart.TransmittedText(), ""); }

// The generator at the end makes each case's name part of its test name, so the names have to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FlowControlOff,
    testing::Values(
        FlowOffCase{"CallerHeldByRts",
                    [](ComPort* port, UartTestPort& uart) {
                        PortSetHardwareFlow(port, true, 30, 10, hardware_flow::kUseRts);
                        FillPast30(port, uart);
                        ASSERT_FALSE(uart.Rts());
                    },
                    [](ComPort* port) { PortSetHardwareFlow(port, false, 0, 0, 0); },
                    [](ComPort* port, UartTestPort& uart) {
                        // RTS stays down and rxHeld stays set although the state reads 0, off. A
                        // program that wants the caller to go on has to raise the line itself.
                        EXPECT_FALSE(uart.Rts());
                        EXPECT_TRUE(port->rxHeld);
                        EXPECT_EQ(PortHardwareFlowState(port), 0);
                    }},
        // A modem hung up with DTR while DTR also held the caller: the
        // program dropped DTR and raised it again itself. Turning flow
        // control off must not toggle it back down.
        FlowOffCase{"DtrTheProgramRaisedAfterAHangUp",
                    [](ComPort* port, UartTestPort& uart) {
                        PortSetHardwareFlow(port, true, 30, 10, hardware_flow::kUseDtr);
                        FillPast30(port, uart);
                        ASSERT_FALSE(uart.Dtr());
                        // The line is already down from the hold, so this changes nothing on the
                        // wire. The call after it is what raises DTR while the ring is still above
                        // the low mark.
                        PortSetDtr(port, false);
                        PortSetDtr(port, true);
                        ASSERT_TRUE(uart.Dtr());
                    },
                    [](ComPort* port) { PortSetHardwareFlow(port, false, 0, 0, 0); },
                    [](ComPort*, UartTestPort& uart) {
                        EXPECT_TRUE(uart.Dtr());
                        EXPECT_TRUE(uart.Rts());
                    }},
        FlowOffCase{"CallerHeldByXoff",
                    [](ComPort* port, UartTestPort& uart) {
                        PortSetSoftwareFlow(port, true, 30, 10, software_flow::kPaceCaller);
                        FillPast30(port, uart);  // the XOFF goes out
                    },
                    [](ComPort* port) {
                        // Has to come before the reads: with pacing still on, the read that leaves
                        // 9 bytes would send an XON.
                        PortSetSoftwareFlow(port, false, 0, 0, 0);
                        uint8_t ch = 0;
                        while (port->inCount > 0) PortGetChar(port, ch);  // below the mark: still no XON
                    },
                    [](ComPort* port, UartTestPort& uart) {
                        // Fills the ring past the mark a second time. The single XOFF expected in
                        // the end is the one from the holding phase.
                        FillPast30(port, uart);  // nor a second XOFF
                        EXPECT_EQ(PortSoftwareFlowState(port), 0);
                    },
                    false, "\x13"},
        FlowOffCase{"SendingHeldByCts",
                    [](ComPort* port, UartTestPort& uart) {
                        PortSetHardwareFlow(port, true, 30, 10, hardware_flow::kGateCts);
                        // CTS goes off before the text is queued, so not even its first byte gets
                        // into the UART.
                        uart.SetCts(false);
                        hostpc::Pump();
                        QueueHello(port);
                    },
                    [](ComPort* port) { PortSetHardwareFlow(port, false, 0, 0, 0); }, NothingSent, true, "HELLO!"},
        FlowOffCase{"SendingHeldByTheCallersXoff",
                    [](ComPort* port, UartTestPort& uart) {
                        PortSetSoftwareFlow(port, true, 0, 0, software_flow::kObeyCaller);
                        // The XOFF comes ahead of the text for the same reason: all five bytes are
                        // still in the ring when flow control goes off.
                        ReceiveOne(uart, 0x13);
                        QueueHello(port);
                    },
                    [](ComPort* port) { PortSetSoftwareFlow(port, false, 0, 0, 0); }, NothingSent, true, "HELLO!"}),
    [](const testing::TestParamInfo<FlowOffCase>& info) { return std::string(info.param.name); });

// A flood of lost bytes never counts round to "no loss".
TEST_F(UartIsrTest, LostCountHoldsAtItsLargest) {
    UartTestPort& uart = AddUart(kCom1, UartTestOptions{UartVariant::k16450});
    ComPort* port = OpenAt9600(0, 10, 100);
    ASSERT_NE(port, nullptr);
    // The first 10 bytes fill the ring and the other 65536 are lost, one more than 16 bits can
    // count. A count that wrapped would stand at 0 and look like no loss at all.
    for (uint32_t i = 0; i < 10 + 65536u; ++i) Receive(uart, 'x');
    EXPECT_EQ(port->lostCount, 65535);
    uint8_t ch = 0;
    PortGetChar(port, ch);
    EXPECT_EQ(PortStatus, Reported(kBufferOverflow));
    EXPECT_EQ(port->lostCount, 0) << "reset once reported";
}

TEST_F(UartIsrTest, FlushEmptiesEachRingAndKeepsTheErrorRecord) {
    UartTestPort& uart = AddUart(kCom1);
    ComPort* port = OpenAt9600(0, 10, 100);
    ASSERT_NE(port, nullptr);
    // The inverted gate sends while CTS is off. CTS is on here, so the three bytes queued below
    // stay in the ring to be counted and flushed.
    PortSetHardwareFlow(port, true, 10, 10, hardware_flow::kGateCts | hardware_flow::kCtsInverted);  // holds
    ASSERT_EQ(PortStatus, 0);
    for (int i = 0; i < 12; ++i) Receive(uart, static_cast<uint8_t>('a' + i));  // 2 lost
    // The ring is full, so the byte itself adds to the lost count, making 3. The parity error is
    // noted apart from the ring and so outlives the byte.
    Receive(uart, 'x', kParity);  // lost as well, but its error is recorded
    for (char c : std::string("out")) PortPutChar(port, static_cast<uint8_t>(c));
    uint16_t inFree = 0, outFree = 0, inUsed = 0, outUsed = 0;
    // Free and used add up to the ring sizes: 0 and 10 for the input, 97 and 3 for the output.
    PortBufferCounts(port, inFree, outFree, inUsed, outUsed);
    EXPECT_EQ(inFree, 0);
    EXPECT_EQ(inUsed, 10);
    EXPECT_EQ(outFree, 97);
    EXPECT_EQ(outUsed, 3);
    PortFlush(port, true, true);
    PortBufferCounts(port, inFree, outFree, inUsed, outUsed);
    EXPECT_EQ(inUsed, 0);
    EXPECT_EQ(outUsed, 0);
    EXPECT_EQ(inFree, 10);
    EXPECT_EQ(outFree, 100);
    // The flush empties the rings but leaves the count of lost bytes and the pending line error,
    // so the program still learns of them with later reads.
    EXPECT_EQ(port->lostCount, 3);
    Receive(uart, 'y');
    uint8_t ch = 0;
    PortGetChar(port, ch);
    EXPECT_EQ(ch, 'y');
    EXPECT_EQ(PortStatus, 12902) << "the line error outranks the lost bytes";
    // An empty ring gives kNoByte and leaves the pending loss alone. It takes a read that returns
    // a byte to report it, which is why "z" follows.
    PortGetChar(port, ch);
    EXPECT_EQ(PortStatus, kNoByte);
    Receive(uart, 'z');
    PortGetChar(port, ch);
    EXPECT_EQ(PortStatus, 12921) << "then the lost bytes are reported";
}

}  // namespace
}  // namespace serial_test
