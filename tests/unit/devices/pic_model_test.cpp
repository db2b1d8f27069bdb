// The 8259 pair at the register level: the BIOS set-up, masks, edges,
// priority and nesting, end of interrupt, the cascade on IRQ 2.
#include <gtest/gtest.h>

#include "platform/host/pic_model.h"

namespace {

using namespace hostpc;

constexpr uint8_t kReadIrr = 0x0A;  // OCW3
constexpr uint8_t kReadIsr = 0x0B;  // OCW3

// The vector an acknowledge gives now, or -1 when none is taken.
int Take(PicPair& pics) {
    uint8_t vector = 0;
    return pics.Acknowledge(vector) ? vector : -1;
}

void Pulse(PicPair& pics, uint8_t irq) {
    pics.SetIrqLevel(irq, true);
    pics.SetIrqLevel(irq, false);
}

TEST(PicModelTest, BiosSetUpVectorsAndMasks) {
    PicPair pics;
    EXPECT_EQ(pics.In(pic_port::kMasterData), 0xB8);
    EXPECT_EQ(pics.In(pic_port::kSlaveData), 0xBD);
    struct Case {
        uint8_t irq;
        int vector;  // -1: masked as the BIOS leaves it
    };
    const Case cases[] = {{0, 0x08}, {1, 0x09}, {3, -1}, {4, -1}, {6, 0x0E}, {9, 0x71}, {14, 0x76}, {15, -1}};
    for (const Case& c : cases) {
        pics.Reset();
        Pulse(pics, c.irq);
        EXPECT_EQ(Take(pics), c.vector) << "IRQ " << int(c.irq);
    }
}

TEST(PicModelTest, MaskedRequestWaitsInIrrUntilUnmasked) {
    PicPair pics;
    Pulse(pics, 4);
    EXPECT_EQ(Take(pics), -1);
    pics.Out(pic_port::kMasterCommand, kReadIrr);
    EXPECT_EQ(pics.In(pic_port::kMasterCommand), 0x10) << "IRR holds the masked request";
    pics.Out(pic_port::kMasterData, 0xB8 & ~0x10);
    EXPECT_EQ(Take(pics), 0x0C);
    pics.Out(pic_port::kMasterCommand, kReadIsr);
    EXPECT_EQ(pics.In(pic_port::kMasterCommand), 0x10);
    pics.Out(pic_port::kMasterCommand, pic_command::kNonSpecificEoi);
    EXPECT_EQ(pics.In(pic_port::kMasterCommand), 0x00) << "EOI clears ISR";
    EXPECT_EQ(Take(pics), -1) << "the request was consumed";
}

// Edge triggered: a line held high raises one request; a new one needs a new edge.
TEST(PicModelTest, EdgeTriggeredRequests) {
    PicPair pics;
    pics.Out(pic_port::kMasterData, 0x00);
    pics.SetIrqLevel(3, true);
    EXPECT_EQ(Take(pics), 0x0B);
    pics.Out(pic_port::kMasterCommand, pic_command::kNonSpecificEoi);
    EXPECT_EQ(Take(pics), -1) << "still high, no new edge";
    pics.SetIrqLevel(3, false);
    pics.SetIrqLevel(3, true);
    EXPECT_EQ(Take(pics), 0x0B);
}

// Fully nested: while IRQ 3 is served, IRQ 4 waits and IRQ 1 gets through;
// a non-specific EOI ends the highest level in service first.
TEST(PicModelTest, PriorityAndNesting) {
    PicPair pics;
    pics.Out(pic_port::kMasterData, 0x00);
    Pulse(pics, 4);
    Pulse(pics, 3);
    EXPECT_EQ(Take(pics), 0x0B) << "IRQ 3 before IRQ 4";
    EXPECT_EQ(Take(pics), -1) << "IRQ 4 held off by IRQ 3 in service";
    Pulse(pics, 1);
    EXPECT_EQ(Take(pics), 0x09) << "a higher level nests";
    pics.Out(pic_port::kMasterCommand, kReadIsr);
    EXPECT_EQ(pics.In(pic_port::kMasterCommand), 0x0A);
    pics.Out(pic_port::kMasterCommand, pic_command::kNonSpecificEoi);
    EXPECT_EQ(pics.In(pic_port::kMasterCommand), 0x08) << "IRQ 1 ended first";
    EXPECT_EQ(Take(pics), -1);
    pics.Out(pic_port::kMasterCommand, pic_command::kNonSpecificEoi);
    EXPECT_EQ(Take(pics), 0x0C);
}

TEST(PicModelTest, SpecificEoiAndRotation) {
    PicPair pics;
    pics.Out(pic_port::kMasterData, 0x00);
    Pulse(pics, 5);
    EXPECT_EQ(Take(pics), 0x0D);
    pics.Out(pic_port::kMasterCommand, 0x60 | 5);  // specific EOI for 5
    pics.Out(pic_port::kMasterCommand, kReadIsr);
    EXPECT_EQ(pics.In(pic_port::kMasterCommand), 0x00);
    pics.Out(pic_port::kMasterCommand, 0xC0 | 4);  // set priority: 4 lowest, 5 highest
    Pulse(pics, 0);
    Pulse(pics, 6);
    EXPECT_EQ(Take(pics), 0x0E) << "6 now outranks 0";
}

// The slave's requests reach the processor through the master's IRQ 2; the
// driver's EOI to both ends them.
TEST(PicModelTest, CascadeThroughIrq2) {
    PicPair pics;
    pics.Out(pic_port::kSlaveData, 0xBD & ~0x08);  // open IRQ 11
    Pulse(pics, 11);
    EXPECT_EQ(Take(pics), 0x73);
    pics.Out(pic_port::kMasterCommand, kReadIsr);
    pics.Out(pic_port::kSlaveCommand, kReadIsr);
    EXPECT_EQ(pics.In(pic_port::kMasterCommand), 0x04);
    EXPECT_EQ(pics.In(pic_port::kSlaveCommand), 0x08);
    Pulse(pics, 9);
    EXPECT_EQ(Take(pics), -1) << "the master's IRQ 2 is still in service";
    pics.Out(pic_port::kSlaveCommand, pic_command::kNonSpecificEoi);
    pics.Out(pic_port::kMasterCommand, pic_command::kNonSpecificEoi);
    EXPECT_EQ(Take(pics), 0x71) << "IRQ 9 came in meanwhile";
    pics.Out(pic_port::kSlaveCommand, pic_command::kNonSpecificEoi);
    pics.Out(pic_port::kMasterCommand, pic_command::kNonSpecificEoi);
    // The cascade masked at the master holds every slave request.
    pics.Out(pic_port::kMasterData, 0xB8 | 0x04);
    Pulse(pics, 11);
    EXPECT_EQ(Take(pics), -1);
    pics.Out(pic_port::kMasterData, 0xB8);
    EXPECT_EQ(Take(pics), 0x73);
}

// A fresh initialisation sequence: new vectors, masks cleared, old requests gone.
TEST(PicModelTest, InitialisationWordsReprogramTheChip) {
    PicPair pics;
    Pulse(pics, 1);
    pics.Out(pic_port::kMasterCommand, 0x11);  // ICW1: edge, cascade, ICW4 follows
    pics.Out(pic_port::kMasterData, 0x50);     // ICW2
    pics.Out(pic_port::kMasterData, 0x04);     // ICW3
    pics.Out(pic_port::kMasterData, 0x01);     // ICW4
    EXPECT_EQ(pics.In(pic_port::kMasterData), 0x00) << "ICW1 clears the mask";
    EXPECT_EQ(Take(pics), -1) << "the earlier request is forgotten";
    Pulse(pics, 4);
    EXPECT_EQ(Take(pics), 0x54);
    // Automatic EOI (ICW4 bit 1): nothing stays in service.
    pics.Out(pic_port::kMasterCommand, 0x11);
    pics.Out(pic_port::kMasterData, 0x08);
    pics.Out(pic_port::kMasterData, 0x04);
    pics.Out(pic_port::kMasterData, 0x03);
    Pulse(pics, 4);
    EXPECT_EQ(Take(pics), 0x0C);
    Pulse(pics, 4);
    EXPECT_EQ(Take(pics), 0x0C);
}

TEST(PicModelTest, PollCommandTakesTheRequest) {
    PicPair pics;
    pics.Out(pic_port::kMasterData, 0x00);
    pics.Out(pic_port::kMasterCommand, 0x0C);  // OCW3 poll
    EXPECT_EQ(pics.In(pic_port::kMasterCommand), 0x00) << "nothing pending";
    Pulse(pics, 6);
    pics.Out(pic_port::kMasterCommand, 0x0C);
    EXPECT_EQ(pics.In(pic_port::kMasterCommand), 0x86);
    EXPECT_EQ(Take(pics), -1) << "the poll took it in service";
}

}  // namespace
