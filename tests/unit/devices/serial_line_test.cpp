// The COM ports on the virtual PC's bus: line settings, a real TCP caller on
// the loopback interface, a handed-over descriptor, and line pacing on the
// virtual clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/machine.h"
#include "platform/host/pic_model.h"
#include "platform/host/serial_line.h"
#include "platform/host/serial_line_schedule.h"
#include "platform/host/test_support.h"
#include "platform/host/uart_test_port.h"
#include "platform/platform.h"
#include "serial/com_port.h"
#include "serial/port.h"
#include "serial/uart_driver.h"

namespace {

using namespace hostpc;
using namespace hostpc::serial;

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kLsr = kCom1 + uart_register::kLineStatus;
constexpr uint16_t kMsr = kCom1 + uart_register::kModemStatus;
constexpr uint16_t kMcr = kCom1 + uart_register::kModemControl;

TEST(LineSpecTest, ParsesEveryKindAndRejectsTheRest) {
    struct Case {
        const char* text;
        bool ok;
        LineKind kind;
        const char* host;
        const char* port;
        bool telnet;
    };
    const Case cases[] = {
        {"none", true, LineKind::kNone, "", "", false},
        {"", true, LineKind::kNone, "", "", false},
        {"listen:127.0.0.1:2323", true, LineKind::kListen, "127.0.0.1", "2323", false},
        {"listen:[::1]:0,telnet", true, LineKind::kListen, "[::1]", "0", true},
        {"connect:localhost:23,telnet", true, LineKind::kConnect, "localhost", "23", true},
        {"fd:3", true, LineKind::kDescriptor, "", "", false},
        {"pty", true, LineKind::kPty, "", "", false},
        {"/dev/ttyS0", true, LineKind::kDevice, "", "", false},
        {"listen:127.0.0.1", false, LineKind::kNone, "", "", false},
        {"listen:127.0.0.1:65536", false, LineKind::kNone, "", "", false},
        {"connect::23", false, LineKind::kNone, "", "", false},
        {"fd:", false, LineKind::kNone, "", "", false},
        {"fd:x", false, LineKind::kNone, "", "", false},
        {"pty,telnet", false, LineKind::kNone, "", "", false},
        {"listen:127.0.0.1:23,fast", false, LineKind::kNone, "", "", false},
        {"COM1", false, LineKind::kNone, "", "", false},
    };
    for (const Case& c : cases) {
        LineSpec spec;
        std::string error;
        const bool ok = ParseLineSpec(c.text, spec, error);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (!ok) {
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(spec.kind, c.kind) << c.text;
        EXPECT_EQ(spec.host, c.host) << c.text;
        EXPECT_EQ(spec.port, c.port) << c.text;
        EXPECT_EQ(spec.telnet, c.telnet) << c.text;
    }
    LineSpec spec;
    std::string error;
    ASSERT_TRUE(ParseLineSpec("fd:17", spec, error));
    EXPECT_EQ(spec.fd, 17);
    UartVariant variant{};
    EXPECT_TRUE(ParseUartVariant("16450", variant));
    EXPECT_EQ(variant, UartVariant::k16450);
    EXPECT_FALSE(ParseUartVariant("16750", variant));
}

// ---------------------------------------------------------------------------

class ComPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ResetMachine();
        AttachPics();
    }
    void TearDown() override {
        DetachComPorts();
        SetListenObserver(nullptr, nullptr);
        if (client_ >= 0) close(client_);
    }

    // Attaches COM1 listening on an ephemeral loopback port; the test's
    // client connects before the line waits for its caller.
    void AttachListening(const char* options = "") {
        SetListenObserver(
            [](uint16_t port, void* context) {
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(port);
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    close(fd);
                    fd = -1;
                }
                *static_cast<int*>(context) = fd;
            },
            &client_);
        LineSpec spec;
        std::string error;
        ASSERT_TRUE(ParseLineSpec(std::string("listen:127.0.0.1:0") + options, spec, error)) << error;
        ASSERT_TRUE(AttachComPort(1, spec, UartVariant::k16550A, LinePacing::kPaced, error)) << error;
        ASSERT_GE(client_, 0);
    }

    // Runs the machine (virtual time in character steps) until `done` holds,
    // for at most two seconds of real time.
    static bool RunUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            WaitUntil(NowNs() + 100000);
        }
        return done();
    }

    // What the client receives within a bounded time, until `count` bytes came.
    std::string ClientReceive(size_t count) {
        std::string got;
        RunUntil([&] {
            pollfd p{client_, POLLIN, 0};
            while (got.size() < count && poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
                char buffer[256];
                ssize_t n = read(client_, buffer, sizeof buffer);
                if (n <= 0) break;
                got.append(buffer, static_cast<size_t>(n));
            }
            return got.size() >= count;
        });
        return got;
    }

    // Bytes the UART receives within a bounded time.
    static std::string DoorReceive(size_t count) {
        std::string got;
        RunUntil([&] {
            while (pc::InPort(kLsr) & uart_lsr::kDataReady) got.push_back(static_cast<char>(pc::InPort(kCom1)));
            return got.size() >= count;
        });
        return got;
    }

    bool ClientSeesEnd() {
        return RunUntil([&] {
            char c;
            ssize_t n = recv(client_, &c, 1, MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        });
    }

    int client_ = -1;
};

TEST_F(ComPortTest, TcpCallerBytesBothWaysAndCarrierDropOnClose) {
    AttachListening();
    EXPECT_EQ(pc::InPort(kMsr) & 0xB0, uart_msr::kDcd | uart_msr::kDsr | uart_msr::kCts) << "connected";
    EXPECT_EQ(pc::InPort(kMcr), uart_mcr::kDtr | uart_mcr::kRts | uart_mcr::kOut2) << "as the BBS left it";
    const std::string greeting = "Hi\xff\r\n";
    for (char c : greeting) {
        while (!(pc::InPort(kLsr) & uart_lsr::kTransmitHoldingEmpty)) WaitUntil(NowNs() + 100000);
        pc::OutPort(kCom1, static_cast<uint8_t>(c));
    }
    EXPECT_EQ(ClientReceive(greeting.size()), greeting) << "raw line: FFh passes unchanged";

    const std::string keys = "xyz\x1b[A";
    ASSERT_EQ(send(client_, keys.data(), keys.size(), 0), static_cast<ssize_t>(keys.size()));
    EXPECT_EQ(DoorReceive(keys.size()), keys);

    close(client_);
    client_ = -1;
    EXPECT_TRUE(RunUntil([] { return (GetComPort(1)->ModemInputs() & uart_msr::kDcd) == 0; }));
    const uint8_t msr = pc::InPort(kMsr);
    EXPECT_EQ(msr & 0xB0, 0) << "DCD, DSR and CTS off";
    EXPECT_TRUE(msr & uart_msr::kDeltaDcd);
}

TEST_F(ComPortTest, DroppingDtrHangsTheCallerUp) {
    AttachListening();
    pc::OutPort(kMcr, uart_mcr::kRts | uart_mcr::kOut2);
    EXPECT_TRUE(ClientSeesEnd());
    EXPECT_EQ(pc::InPort(kMsr) & uart_msr::kDcd, 0);
}

TEST_F(ComPortTest, TelnetLineEscapesIacBothWays) {
    AttachListening(",telnet");
    pc::OutPort(kCom1, 0xFF);
    // Negotiation comes first (IAC WILL/DO ...), then the escaped data byte.
    std::string got;
    RunUntil([&] {
        char buffer[256];
        ssize_t n = recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
        return got.size() >= 2 && got.compare(got.size() - 2, 2, "\xff\xff") == 0;
    });
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.substr(got.size() - 2), "\xff\xff");
    EXPECT_NE(got.find("\xff\xfb\x01"), std::string::npos) << "IAC WILL ECHO offered";

    const std::string sent = "a\xff\xff" "b";  // a, a data FFh, b
    ASSERT_EQ(send(client_, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    EXPECT_EQ(DoorReceive(3), "a\xff" "b");
}

// A descriptor handed over by the BBS stays open when the program's lines
// are finished, and is hung up only by DTR.
TEST_F(ComPortTest, HandedOverDescriptorSurvivesUnlessDtrDrops) {
    for (bool dropDtr : {false, true}) {
        SCOPED_TRACE(dropDtr ? "DTR dropped" : "DTR kept");
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        LineSpec spec;
        std::string error;
        ASSERT_TRUE(ParseLineSpec("fd:" + std::to_string(pair[0]), spec, error));
        ASSERT_TRUE(AttachComPort(1, spec, UartVariant::k16550A, LinePacing::kUnpaced, error)) << error;
        client_ = pair[1];
        pc::OutPort(kCom1, 'k');
        EXPECT_EQ(ClientReceive(1), "k");
        if (dropDtr) pc::OutPort(kMcr, uart_mcr::kOut2);
        DetachComPorts();
        const bool stillOpen = fcntl(pair[0], F_GETFD) != -1;
        EXPECT_EQ(stillOpen, !dropDtr);
        const int flags = stillOpen ? fcntl(pair[0], F_GETFL) : 0;
        EXPECT_EQ(flags & O_NONBLOCK, 0) << "its flags are as they were";
        char c;
        const ssize_t n = recv(client_, &c, 1, MSG_DONTWAIT);
        EXPECT_EQ(n == 0, dropDtr) << "the BBS's side sees an end only after a hang-up";
        if (stillOpen) close(pair[0]);
        close(client_);
        client_ = -1;
    }
}

// A terminal device line (here a pty's terminal side): errors are marked by
// the terminal driver, so a data FFh arrives doubled and must come out once.
TEST_F(ComPortTest, TerminalDeviceCarriesBytesAndUnmarksFf) {
    int master = -1;
    int slave = -1;
    char name[64] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    client_ = master;
    LineSpec spec;
    std::string error;
    ASSERT_TRUE(ParseLineSpec(name, spec, error)) << name;
    ASSERT_TRUE(AttachComPort(1, spec, UartVariant::k16550A, LinePacing::kUnpaced, error)) << error;
    EXPECT_TRUE(pc::InPort(kMsr) & uart_msr::kDcd) << "no modem lines to read: connected";
    for (uint8_t byte : {uint8_t{'a'}, uint8_t{0xFF}, uint8_t{'\n'}}) pc::OutPort(kCom1, byte);
    EXPECT_EQ(ClientReceive(3), "a\xff\n") << "raw: no newline translation";
    const std::string keys = "x\xffy";
    ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    EXPECT_EQ(DoorReceive(3), keys);
}

// ---------------------------------------------------------------------------
// When the line writes: a lone byte at once, flowing output at most once a
// millisecond. The far side is a SOCK_SEQPACKET pair, so every write the line
// makes is one read there.

// Attaches COM1, paced, on one end of a packet socket pair (with the line
// options given, e.g. ",telnet"); returns the other.
int AttachPacketLine(const std::string& options = "") {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return -1;
    LineSpec spec;
    std::string error;
    if (!ParseLineSpec("fd:" + std::to_string(pair[0]) + options, spec, error) ||
        !AttachComPort(1, spec, UartVariant::k16550A, LinePacing::kPaced, error)) {
        close(pair[0]);
        close(pair[1]);
        return -1;
    }
    return pair[1];
}

// Every message waiting on the far side, in order.
std::vector<std::string> FarSideReads(int fd) {
    std::vector<std::string> reads;
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) return reads;
        reads.emplace_back(buffer, static_cast<size_t>(n));
    }
}

TEST(LineWritesTest, ALoneByteLeavesAtOnceAndFlowingOutputOnceAMillisecond) {
    test::ResetMachine();
    AttachPics();
    const int far = AttachPacketLine();
    ASSERT_GE(far, 0);
    hostpc::serial::ComPort& port = *GetComPort(1);
    pc::OutPort(kCom1 + uart_register::kLineControl, 0x83);  // divisor 1: 115200 baud
    pc::OutPort(kCom1, 1);
    pc::OutPort(kCom1 + 1, 0);
    pc::OutPort(kCom1 + uart_register::kLineControl, 0x03);
    pc::OutPort(kCom1 + uart_register::kFifoControl, 0x07);
    const uint64_t ct = port.Model().CharacterTimeNs();  // 86806 ns
    const uint64_t t0 = NowNs();

    // A lone byte: the machine wakes when its frame ends, and it is written then.
    pc::OutPort(kCom1, 'a');
    EXPECT_EQ(port.NextWakeNs(), t0 + ct);
    WaitUntil(t0 + ct - 1);
    EXPECT_TRUE(FarSideReads(far).empty()) << "still on the line";
    WaitUntil(t0 + ct);
    EXPECT_EQ(FarSideReads(far), std::vector<std::string>{"a"});

    // Fifteen more, back to back: each frame is a deadline, but the machine
    // need not wake before the next write, a millisecond after the last.
    const std::string rest = "bcdefghijklmnop";
    for (char c : rest) pc::OutPort(kCom1, static_cast<uint8_t>(c));
    EXPECT_EQ(port.NextDeadlineNs(), t0 + 2 * ct);
    EXPECT_EQ(port.NextWakeNs(), t0 + ct + serial::kWriteIntervalNs);
    WaitUntil(t0 + ct + 3 * serial::kWriteIntervalNs);
    // Frames 2..12 ended by the first slot, 13..16 by the second.
    EXPECT_EQ(FarSideReads(far), (std::vector<std::string>{rest.substr(0, 11), rest.substr(11)}));
    DetachComPorts();
    close(far);
}

// The same on the real clock, through the serial driver as the door uses it:
// the far side gets the bytes in at most one read per millisecond of line
// time. A loaded host may leave the line idle at times (the driver's next
// byte comes late); a byte after such a silence goes at once, so each
// silence may cost one more read.
// A byte after silence (the line idle for a character time or more, if less
// than the write interval) leaves when its frame ends, on a telnet line as on
// a raw one: the telnet layer's send and the line's timing make one write.
TEST(LineWritesTest, AByteAfterSilenceLeavesWhenItsFrameEnds) {
    for (const char* options : {"", ",telnet"}) {
        SCOPED_TRACE(*options ? options : "raw");
        test::ResetMachine();
        AttachPics();
        const int far = AttachPacketLine(options);
        ASSERT_GE(far, 0);
        hostpc::serial::ComPort& port = *GetComPort(1);
        pc::OutPort(kCom1 + uart_register::kLineControl, 0x83);  // divisor 1: 115200 baud
        pc::OutPort(kCom1, 1);
        pc::OutPort(kCom1 + 1, 0);
        pc::OutPort(kCom1 + uart_register::kLineControl, 0x03);
        WaitUntil(NowNs() + 10 * serial::kWriteIntervalNs);
        FarSideReads(far);  // a telnet line's own negotiation
        const uint64_t ct = port.Model().CharacterTimeNs();
        const uint64_t t0 = NowNs();
        for (const auto& [byte, sentAt] : {std::pair{'a', t0}, std::pair{'b', t0 + 3 * ct}}) {
            WaitUntil(sentAt);
            pc::OutPort(kCom1, static_cast<uint8_t>(byte));
            EXPECT_EQ(port.NextWakeNs(), sentAt + ct) << byte;
            WaitUntil(sentAt + ct - 1);
            EXPECT_TRUE(FarSideReads(far).empty()) << byte << " is still on the line";
            WaitUntil(sentAt + ct);
            EXPECT_EQ(FarSideReads(far), std::vector<std::string>{std::string(1, byte)});
        }
        DetachComPorts();
        close(far);
    }
}

TEST(LineWritesTest, FarSideReadsOnAPacedRealLineAreAtMostOneAMillisecond) {
    test::ResetMachine({.virtualClock = false});
    AttachPics();
    PortLayerInit();
    UartDriverInit();
    const int far = AttachPacketLine();
    ASSERT_GE(far, 0);
    std::string text;
    for (int i = 0; i < 2000; ++i) text.push_back(static_cast<char>('!' + i % 90));
    std::atomic<bool> done{false};
    std::vector<std::string> reads;
    std::thread reader([&] {
        size_t got = 0;
        char buffer[4096];
        while (got < text.size()) {
            pollfd p{far, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = recv(far, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            reads.emplace_back(buffer, static_cast<size_t>(n));
            got += static_cast<size_t>(n);
        }
        done = true;
    });
    ::ComPort* door = nullptr;
    PortOpen(door, 0, 1000, 1000);
    ASSERT_NE(door, nullptr);
    PortSetLine(door, 115200, 0, 8, 1);
    const UartModel& model = GetComPort(1)->Model();
    const uint64_t ct = model.CharacterTimeNs();
    const uint64_t startNs = NowNs();
    const uint64_t busyBeforeNs = model.State().lineBusyNs;
    for (char c : text) {
        if (PortOutFree(door) == 0) PortDrainOut(door, 100);
        PortPutChar(door, static_cast<uint8_t>(c));
    }
    PortDrainOut(door, 100);
    while (!model.TransmitterIdle()) WaitUntil(NowNs() + ct);
    const uint64_t elapsedNs = NowNs() - startNs;
    const uint64_t idleNs = elapsedNs - (model.State().lineBusyNs - busyBeforeNs);
    PortClose(door);
    GetComPort(1)->Finish();  // as the program ends: what the line still holds goes out
    DetachComPorts();
    reader.join();
    close(far);
    ASSERT_TRUE(done);
    std::string received;
    for (const std::string& r : reads) received += r;
    EXPECT_EQ(received.size(), text.size());
    EXPECT_TRUE(received == text) << "the bytes and their order";
    const uint64_t lineMs = text.size() * ct / 1000000;  // 173 ms
    const uint64_t silences = idleNs / ct;                 // at most
    EXPECT_LE(reads.size(), lineMs + 2 + silences)
        << "writes for " << text.size() << " bytes, " << idleNs / 1000 << " us of the line idle";
}

// ---------------------------------------------------------------------------
// Pacing through the test port on the virtual clock.

TEST(LinePacingTest, CallerBytesEnterOnePerCharacterTimeAt2400) {
    test::ResetMachine();
    test::UartTestPort uart(kCom1, 4, {.variant = UartVariant::k16450});
    pc::OutPort(kCom1 + uart_register::kLineControl, 0x83);
    pc::OutPort(kCom1, 48);
    pc::OutPort(kCom1 + 1, 0);
    pc::OutPort(kCom1 + uart_register::kLineControl, 0x03);
    const uint64_t ct = 4166667;  // 10 bits at 2400 baud
    const uint64_t t0 = NowNs();
    uart.Send("ab");
    EXPECT_EQ(uart.SendPending(), 2u);
    EXPECT_EQ(uart.Port().NextDeadlineNs(), t0 + ct) << "the machine wakes when the frame is in";
    AdvanceClockNs(ct - 1);
    EXPECT_EQ(pc::InPort(kLsr) & uart_lsr::kDataReady, 0) << "the first byte is still on the line";
    AdvanceClockNs(1);
    EXPECT_TRUE(pc::InPort(kLsr) & uart_lsr::kDataReady);
    EXPECT_EQ(pc::InPort(kCom1), 'a');
    AdvanceClockNs(ct - 1);
    EXPECT_EQ(pc::InPort(kLsr) & uart_lsr::kDataReady, 0);
    AdvanceClockNs(1);
    EXPECT_EQ(pc::InPort(kCom1), 'b');
    EXPECT_EQ(NowNs() - t0, 2 * ct);

    // Not read in time: the later bytes overrun the earlier ones.
    uart.Send("cde");
    AdvanceClockNs(3 * ct);
    const uint8_t lsr = pc::InPort(kLsr);
    EXPECT_TRUE(lsr & uart_lsr::kOverrun);
    EXPECT_EQ(pc::InPort(kCom1), 'e') << "the newest byte overwrote the unread ones";
}

TEST(LinePacingTest, DoorBytesLeaveOnePerCharacterTimeAt2400) {
    test::ResetMachine();
    test::UartTestPort uart(kCom1, 4);
    pc::OutPort(kCom1 + uart_register::kLineControl, 0x83);
    pc::OutPort(kCom1, 48);
    pc::OutPort(kCom1 + 1, 0);
    pc::OutPort(kCom1 + uart_register::kLineControl, 0x03);
    pc::OutPort(kCom1 + uart_register::kFifoControl, 0x07);  // FIFO on, both cleared
    const uint64_t t0 = NowNs();
    for (char c : std::string("ABC")) pc::OutPort(kCom1, static_cast<uint8_t>(c));
    WaitUntil(t0 + 3 * 4166667);
    ASSERT_EQ(uart.TransmittedText(), "ABC");
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(uart.Transmitted()[i].atNs - t0, (i + 1) * 4166667u) << i;
}

TEST(LinePacingTest, UnpacedCallerBytesWaitForTheReceiverWithoutOverrun) {
    test::ResetMachine();
    test::UartTestPort uart(kCom1, 4, {.variant = UartVariant::k16450, .pacing = LinePacing::kUnpaced});
    const std::string text = "the quick brown fox";
    uart.Send(text);
    std::string got;
    for (size_t i = 0; i < text.size() && (pc::InPort(kLsr) & uart_lsr::kDataReady); ++i)
        got.push_back(static_cast<char>(pc::InPort(kCom1)));
    EXPECT_EQ(got, text);
    EXPECT_EQ(pc::InPort(kLsr) & uart_lsr::kOverrun, 0);
}

// The UART's interrupt reaches the processor through the 8259 at the COM
// port's vector, and only with OUT2 and the mask bit open.
TEST(LinePacingTest, IrqReachesThePicOnlyWithOut2) {
    test::ResetMachine();
    test::UartTestPort uart(kCom1, 4, {.modemControl = uart_mcr::kDtr | uart_mcr::kRts});
    pc::SaveAndDisableInterrupts();  // acknowledge by hand below
    pc::OutPort(0x21, 0xB8 & ~0x10);
    pc::OutPort(kCom1 + uart_register::kInterruptEnable, uart_ier::kReceivedData);
    uart.ReceiveFrame('q');
    EXPECT_FALSE(Pics().InterruptPending()) << "OUT2 off";
    pc::OutPort(kMcr, uart_mcr::kDtr | uart_mcr::kRts | uart_mcr::kOut2);
    uint8_t vector = 0;
    ASSERT_TRUE(Pics().Acknowledge(vector));
    EXPECT_EQ(vector, 0x0C);
}

}  // namespace
