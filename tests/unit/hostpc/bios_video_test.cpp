// The virtual PC's BIOS and display adapters: tick count, video services
// per adapter, the model byte and configuration table, the status register.
#include <gtest/gtest.h>

#include "platform/host/machine.h"
#include "platform/host/test_support.h"
#include "platform/platform.h"

namespace {

using hostpc::test::MachineOptions;
using hostpc::test::Video;

constexpr uint64_t kSecondNs = 1000000000ull;

TEST(BiosTicksTest, CountsAbout18PerSecondAndWrapsAtMidnight) {
    // 1573040 ticks a day: 18.2065 a second.
    const struct {
        uint32_t start;
        uint64_t elapsedNs;
        uint32_t expected;
    } cases[] = {
        {0, 0, 0},
        {0, 1 * kSecondNs, 18},
        {0, 10 * kSecondNs, 182},
        {0, 3600 * kSecondNs, 65543},          // 3600 * 1573040 / 86400 = 65543.3
        {1573030, 1 * kSecondNs, 8},           // 1573048 is past midnight: 8
        {123456, 86400 * kSecondNs, 123456},   // a whole day comes round again
        {1573039, 54925495, 0},                // one tick (86400 s / 1573040 = 54925494.58 ns) after the last of the day
        {1573039, 54925494, 1573039},          // not quite a tick yet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " + " << c.elapsedNs << " ns");
        MachineOptions options;
        options.startTicks = c.start;
        hostpc::test::ResetMachine(options);
        hostpc::AdvanceClockNs(c.elapsedNs);
        EXPECT_EQ(pc::BiosTicks(), c.expected);
    }
}

TEST(BiosTicksTest, TestsSetAndAdvanceTheCount) {
    hostpc::test::ResetMachine();
    hostpc::test::SetBiosTicks(1573000);
    EXPECT_EQ(pc::BiosTicks(), 1573000u);
    hostpc::test::AdvanceTicks(50);
    EXPECT_EQ(pc::BiosTicks(), 10u);
    // The data area holds the same count, low byte first.
    EXPECT_EQ(pc::PeekByte(0x40, 0x6C), 10);
    EXPECT_EQ(pc::PeekByte(0x40, 0x6D), 0);
}

struct VideoAnswers {
    uint8_t mode;          // 10h/0Fh AL
    uint8_t stateBufferAl; // 10h/1Ch AL after AL=00h, CX=FFFFh
    uint8_t addressingAl;  // 10h/12h BL=32h AL after AL=00h
    bool egaInfoChanged;   // 10h/12h BL=10h changed CX from FFFFh
    uint8_t egaInfoBh;     // ... and BH from FFh
};

VideoAnswers Ask() {
    VideoAnswers a{};
    pc::BiosRegisters r;
    r.setAh(0x0F);
    pc::CallBios(0x10, r);
    a.mode = r.al();

    r = {};
    r.ax = 0x1C00;
    r.cx = 0xFFFF;
    pc::CallBios(0x10, r);
    a.stateBufferAl = r.al();

    r = {};
    r.ax = 0x1200;
    r.bx = 0x0032;
    pc::CallBios(0x10, r);
    a.addressingAl = r.al();

    r = {};
    r.setAh(0x12);
    r.bx = 0xFF10;
    r.cx = 0xFFFF;
    pc::CallBios(0x10, r);
    a.egaInfoChanged = r.cx != 0xFFFF;
    a.egaInfoBh = r.bh();
    return a;
}

TEST(VideoBiosTest, EachAdapterAnswersItsOwnQueries) {
    const struct {
        Video video;
        VideoAnswers expected;
        uint16_t segment;  // where the console writes
    } cases[] = {
        {Video::Vga, {3, 0x1C, 0x12, true, 0}, 0xB800},
        {Video::Mcga, {3, 0x00, 0x12, false, 0xFF}, 0xB800},
        {Video::Ega, {3, 0x00, 0x00, true, 0}, 0xB800},
        {Video::Cga, {3, 0x00, 0x00, false, 0xFF}, 0xB800},
        {Video::Mda, {7, 0x00, 0x00, false, 0xFF}, 0xB000},
        {Video::EgaWithMda, {7, 0x00, 0x00, true, 0}, 0xB000},  // colour EGA, mono display active
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.video));
        MachineOptions options;
        options.video = c.video;
        hostpc::test::ResetMachine(options);
        VideoAnswers a = Ask();
        EXPECT_EQ(a.mode, c.expected.mode);
        EXPECT_EQ(a.stateBufferAl, c.expected.stateBufferAl);
        EXPECT_EQ(a.addressingAl, c.expected.addressingAl);
        EXPECT_EQ(a.egaInfoChanged, c.expected.egaInfoChanged);
        EXPECT_EQ(a.egaInfoBh, c.expected.egaInfoBh);

        pc::ConsoleWriteChar('M');
        EXPECT_EQ(pc::LoadVideoCell(c.segment, 0), 0x074D);
        EXPECT_EQ(hostpc::test::CellChar(1, 1), 'M');
    }
}

TEST(VideoBiosTest, CursorServices) {
    hostpc::test::ResetMachine();
    pc::BiosRegisters r;
    r.setAh(0x02);
    r.dx = 0x0A27;  // row 10, column 39 (0-based)
    pc::CallBios(0x10, r);
    r = {};
    r.setAh(0x01);
    r.cx = 0x2000;  // hidden
    pc::CallBios(0x10, r);
    r.cx = 0x0607;
    pc::CallBios(0x10, r);

    r = {};
    r.setAh(0x03);
    pc::CallBios(0x10, r);
    EXPECT_EQ(r.dx, 0x0A27);
    EXPECT_EQ(r.cx, 0x0607);
    EXPECT_EQ(pc::ConsoleWhereX(), 40);
    EXPECT_EQ(pc::ConsoleWhereY(), 11);
    const std::vector<std::pair<uint8_t, uint8_t>> shapes = {{0x20, 0x00}, {0x06, 0x07}};
    EXPECT_EQ(hostpc::test::CursorShapeCalls(), shapes);
}

TEST(SystemBiosTest, ModelByteAndConfigurationTable) {
    const struct {
        uint8_t model, submodel;
        bool tableGiven;
    } cases[] = {{0xFC, 0x04, true}, {0xF8, 0x00, true}, {0xFE, 0x00, false}, {0xFF, 0x00, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.model));
        MachineOptions options;
        options.modelByte = c.model;
        options.submodel = c.submodel;
        hostpc::test::ResetMachine(options);
        EXPECT_EQ(pc::PeekByte(0xF000, 0xFFFE), c.model);
        pc::BiosRegisters r;
        r.setAh(0xC0);
        pc::CallBios(0x15, r);
        EXPECT_EQ(r.carry, !c.tableGiven);
        if (!c.tableGiven) continue;
        ASSERT_FALSE(r.es == 0 && r.bx == 0);
        EXPECT_EQ(pc::PeekByte(r.es, r.bx), 8);  // table length, low byte
        EXPECT_EQ(pc::PeekByte(r.es, static_cast<uint16_t>(r.bx + 2)), c.model);
        EXPECT_EQ(pc::PeekByte(r.es, static_cast<uint16_t>(r.bx + 3)), c.submodel);
    }
}

// The retrace wait of the direct video writer, counting status reads.
int RetraceWaitReads(uint16_t port) {
    int reads = 1;
    if (pc::InPort(port) & 0x08) return reads;
    while (++reads, pc::InPort(port) & 0x01) {
        if (reads > 10000) return -1;
    }
    while (++reads, !(pc::InPort(port) & 0x01)) {
        if (reads > 10000) return -1;
    }
    return reads;
}

TEST(StatusRegisterTest, RetraceBitsToggleWhileTheVirtualClockStandsStill) {
    const struct {
        Video video;
        uint16_t port;
    } cases[] = {{Video::Cga, 0x3DA}, {Video::Vga, 0x3DA}, {Video::Mda, 0x3BA}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.video));
        MachineOptions options;
        options.video = c.video;
        hostpc::test::ResetMachine(options);
        uint64_t before = hostpc::NowNs();
        int seen[2][2] = {};  // [bit 0][bit 3]
        for (int i = 0; i < 20000; ++i) {
            uint8_t v = pc::InPort(c.port);
            ++seen[v & 1][(v >> 3) & 1];
        }
        EXPECT_GT(seen[0][0], 0);  // drawing
        EXPECT_GT(seen[1][0], 0);  // horizontal retrace
        EXPECT_GT(seen[1][1], 0);  // vertical retrace, also not drawing
        EXPECT_EQ(seen[0][1], 0);  // never vertical retrace while drawing
        for (int i = 0; i < 200; ++i) EXPECT_GT(RetraceWaitReads(c.port), 0);
        EXPECT_EQ(hostpc::NowNs(), before);  // the reads alone moved the beam
    }
}

TEST(BusTest, UnmappedPortsReadFFh) {
    hostpc::test::ResetMachine();
    for (uint16_t port : {0x3F8, 0x2F8, 0x21, 0xA1, 0x3DB}) EXPECT_EQ(pc::InPort(port), 0xFF) << port;
    pc::OutPort(0x3F8, 0x55);  // ignored
    EXPECT_EQ(pc::InPort(0x3F8), 0xFF);
}

}  // namespace
