// The direct video writer: adapter detection, segment choice and the snow
// check, on the virtual PC's display adapters.
#include "kit/output/video_writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/host/machine.h"
#include "platform/host/test_support.h"
#include "platform/platform.h"

namespace {

using hostpc::test::CellAttribute;
using hostpc::test::CellChar;
using hostpc::test::Video;

TEST(VideoWriterTest, AdapterSegmentAndSnowCheck) {
    const struct {
        Video video;
        AdapterClass adapter;
        uint8_t mode;
        uint16_t segment;
        uint8_t snow;
    } cases[] = {
        {Video::Vga, AdapterClass::Vga, 3, kColourSegment, 0},
        {Video::Mcga, AdapterClass::Mcga, 3, kColourSegment, 0},
        {Video::Ega, AdapterClass::Ega, 3, kColourSegment, 0},
        {Video::Cga, AdapterClass::Cga, 3, kColourSegment, 1},
        {Video::Mda, AdapterClass::Monochrome, 7, kMonochromeSegment, 0},
        // An EGA answers its query, but the monochrome display beside it is
        // the active one.
        {Video::EgaWithMda, AdapterClass::Monochrome, 7, kMonochromeSegment, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.adapter));
        hostpc::test::MachineOptions options;
        options.video = c.video;
        hostpc::test::ResetMachine(options);
        EXPECT_EQ(GetVideoMode(), c.mode);
        EXPECT_EQ(DetectAdapter(), c.adapter);
        SelectVideoSegment();
        EXPECT_EQ(videoSegment, c.segment);
        EXPECT_EQ(snowCheck, c.snow);

        // Writes land in the chosen segment, which the display shows.
        VideoWriteAt("Hi", 2, 3, 0x1E);
        EXPECT_EQ(pc::LoadVideoCell(c.segment, 160 + 4), 0x1E48);
        EXPECT_EQ(CellChar(2, 4), 'i');
    }
}

TEST(VideoWriterTest, WriteRunsOnAcrossRows) {
    hostpc::test::ResetMachine();
    SelectVideoSegment();
    VideoWriteAt("abc", 10, 79, 0x4F);
    const struct {
        uint8_t row, column, ch;
    } cells[] = {{10, 79, 'a'}, {10, 80, 'b'}, {11, 1, 'c'}};
    for (const auto& cell : cells) {
        EXPECT_EQ(CellChar(cell.row, cell.column), cell.ch);
        EXPECT_EQ(CellAttribute(cell.row, cell.column), 0x4F);
    }
    EXPECT_NE(CellChar(11, 2), 'c');
    VideoWriteAt("", 12, 1, 0x4F);
    EXPECT_NE(CellAttribute(12, 1), 0x4F);
}

// A CGA status register that answers from a script and counts its reads.
class ScriptedStatus final : public hostpc::IoDevice {
public:
    explicit ScriptedStatus(std::vector<uint8_t> script) : script_(std::move(script)) {}
    uint8_t In(uint16_t) override {
        // Past the script: drawing and retrace by turns, so that a wrong
        // wait ends too (and shows in the count of reads).
        uint8_t value = reads_ < script_.size() ? script_[reads_] : ((reads_ & 1) ? 0x09 : 0x00);
        ++reads_;
        return value;
    }
    void Out(uint16_t, uint8_t) override {}
    size_t reads() const { return reads_; }

private:
    std::vector<uint8_t> script_;
    size_t reads_ = 0;
};

TEST(VideoWriterTest, SnowCheckWaitsForARetraceBeforeEachCell) {
    const struct {
        const char* name;
        std::vector<uint8_t> script;  // status values for one cell
    } cases[] = {
        {"vertical retrace: at once", {0x09}},
        {"vertical retrace bit alone", {0x08}},
        {"drawing: until a horizontal retrace", {0x00, 0x00, 0x01}},
        {"in a retrace: let it end, wait for the next", {0x01, 0x01, 0x00, 0x00, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostpc::test::MachineOptions options;
        options.video = Video::Cga;
        hostpc::test::ResetMachine(options);
        SelectVideoSegment();
        ASSERT_EQ(snowCheck, 1);

        std::vector<uint8_t> twoCells = c.script;
        twoCells.insert(twoCells.end(), c.script.begin(), c.script.end());
        ScriptedStatus status(twoCells);
        hostpc::MapIo(0x3DA, 1, &status);
        VideoWriteAt("", 1, 1, 0x07);
        EXPECT_EQ(status.reads(), 0u);  // nothing to write, no wait
        VideoWriteAt("ab", 1, 1, 0x07);
        hostpc::UnmapIo(&status);

        EXPECT_EQ(status.reads(), twoCells.size());
        EXPECT_EQ(CellChar(1, 1), 'a');
        EXPECT_EQ(CellChar(1, 2), 'b');
    }
}

TEST(VideoWriterTest, NoWaitWithoutSnowCheck) {
    hostpc::test::ResetMachine();  // a VGA
    SelectVideoSegment();
    ScriptedStatus status({});
    hostpc::MapIo(0x3DA, 1, &status);
    VideoWriteAt("abc", 1, 1, 0x07);
    hostpc::UnmapIo(&status);
    EXPECT_EQ(status.reads(), 0u);
    EXPECT_EQ(CellChar(1, 3), 'c');
}

}  // namespace
