// The virtual PC's display adapter: text video memory at B000h and B800h,
// the video mode the BIOS reports, and the status register (3DAh on colour
// adapters, 3BAh on the monochrome one) with its retrace bits.
#include <cstring>

#include "platform/host/machine.h"
#include "platform/host/screen_painter.h"
#include "platform/host/virtual_pc.h"
#include "platform/platform.h"

namespace hostpc {
namespace {

constexpr uint32_t kMonoBase = 0xB0000;   // B000:0000, 32 KB
constexpr uint32_t kColourBase = 0xB8000; // B800:0000, 32 KB
constexpr uint32_t kBankBytes = 0x8000;
constexpr uint16_t kColourStatusPort = 0x3DA;
constexpr uint16_t kMonoStatusPort = 0x3BA;
constexpr uint8_t kColourTextMode = 3;
constexpr uint8_t kMonoTextMode = 7;
constexpr uint16_t kBlankCell = 0x0720;  // space, light grey on black
constexpr uint8_t kCursorHiddenBit = 0x20;  // start-line bit of the BIOS cursor shape

// Status register bits.
constexpr uint8_t kStatusNotDrawing = 0x01;     // horizontal or vertical retrace
constexpr uint8_t kStatusVerticalRetrace = 0x08;

// Beam timing of a 60 Hz colour display: 262 lines of 63.5 us, the last 62
// of them in vertical retrace, the last 10 us of every line in horizontal
// retrace.
constexpr uint64_t kLineNs = 63556;
constexpr uint64_t kLinesPerFrame = 262;
constexpr uint64_t kFirstRetraceLine = 200;
constexpr uint64_t kHorizontalRetraceNs = 10000;
// Hidden state, not a register: each status read moves the beam on by this
// much beside the clock, so a retrace wait ends even while the virtual clock
// stands still.
constexpr uint64_t kBeamStepPerReadNs = 2000;

// The status register as a bus device.
class StatusPort final : public IoDevice {
public:
    uint8_t In(uint16_t) override {
        beamOffsetNs_ += kBeamStepPerReadNs;
        uint64_t beam = (NowNs() + beamOffsetNs_) % (kLineNs * kLinesPerFrame);
        uint64_t line = beam / kLineNs;
        uint64_t inLine = beam % kLineNs;
        uint8_t value = 0;
        if (line >= kFirstRetraceLine) value |= kStatusVerticalRetrace | kStatusNotDrawing;
        if (inLine >= kLineNs - kHorizontalRetraceNs) value |= kStatusNotDrawing;
        return value;
    }
    void Out(uint16_t, uint8_t) override {}
    void Reset() { beamOffsetNs_ = 0; }

private:
    uint64_t beamOffsetNs_ = 0;
};

struct Video {
    Adapter adapter = Adapter::Vga;
    uint8_t mono[kBankBytes] = {};
    uint8_t colour[kBankBytes] = {};
    uint64_t generation = 0;
    bool generationSeen = false;  // looked at since it last changed
    StatusPort statusPort;
};

Video& V() {
    static Video video;
    return video;
}

// The byte behind a linear address, or nullptr outside the text memory.
uint8_t* ByteAt(uint32_t linear) {
    Video& v = V();
    if (linear >= kMonoBase && linear < kMonoBase + kBankBytes) return &v.mono[linear - kMonoBase];
    if (linear >= kColourBase && linear < kColourBase + kBankBytes) return &v.colour[linear - kColourBase];
    return nullptr;
}

uint32_t Linear(uint16_t segment, uint16_t offset) { return (static_cast<uint32_t>(segment) << 4) + offset; }

void FillBlank(uint8_t* bank) {
    for (uint32_t i = 0; i < kBankBytes; i += 2) {
        bank[i] = static_cast<uint8_t>(kBlankCell & 0xFF);
        bank[i + 1] = static_cast<uint8_t>(kBlankCell >> 8);
    }
}

}  // namespace

void ResetVideo(Adapter adapter) {
    Video& v = V();
    v.adapter = adapter;
    FillBlank(v.mono);
    FillBlank(v.colour);
    v.statusPort.Reset();
    UnmapIo(&v.statusPort);
    MapIo(CurrentVideoMode() == kMonoTextMode ? kMonoStatusPort : kColourStatusPort, 1, &v.statusPort);
    ++v.generation;
}

Adapter CurrentAdapter() { return V().adapter; }

uint8_t CurrentVideoMode() {
    Adapter a = V().adapter;
    return (a == Adapter::Mda || a == Adapter::EgaWithMda) ? kMonoTextMode : kColourTextMode;
}

uint16_t ActiveVideoSegment() { return CurrentVideoMode() == kMonoTextMode ? 0xB000 : 0xB800; }

uint16_t ActiveCell(uint8_t row, uint8_t column) {
    return pc::LoadVideoCell(ActiveVideoSegment(), static_cast<uint16_t>(row * 160 + column * 2));
}

void TakeScreenPicture(ScreenPicture& picture) {
    for (int row = 0; row < kScreenRows; ++row)
        for (int column = 0; column < kScreenColumns; ++column)
            picture.cells[row][column] = ActiveCell(static_cast<uint8_t>(row), static_cast<uint8_t>(column));
    const CursorState& cursor = Cursor();
    picture.cursorRow = cursor.row;
    picture.cursorColumn = cursor.column;
    picture.cursorHidden = (cursor.startLine & kCursorHiddenBit) != 0;
}

uint64_t ScreenGeneration() {
    V().generationSeen = true;
    return V().generation;
}

void NoteScreenChange() {
    Video& v = V();
    ++v.generation;
    // Whoever looks at the screen (the local screen, a console) may have a
    // redraw due now: the machine is told once per look.
    if (v.generationSeen) {
        v.generationSeen = false;
        NoteDeadline(0);
    }
}

uint8_t VideoByteAt(uint32_t linear) {
    const uint8_t* byte = ByteAt(linear);
    return byte ? *byte : 0xFF;
}

}  // namespace hostpc

namespace pc {

void StoreVideoCell(uint16_t segment, uint16_t offset, uint16_t cell) {
    uint32_t linear = hostpc::Linear(segment, offset);
    uint8_t* low = hostpc::ByteAt(linear);
    uint8_t* high = hostpc::ByteAt(linear + 1);
    if (low) *low = static_cast<uint8_t>(cell & 0xFF);
    if (high) *high = static_cast<uint8_t>(cell >> 8);
    if (low || high) hostpc::NoteScreenChange();
}

uint16_t LoadVideoCell(uint16_t segment, uint16_t offset) {
    uint32_t linear = hostpc::Linear(segment, offset);
    return static_cast<uint16_t>(hostpc::VideoByteAt(linear) | (hostpc::VideoByteAt(linear + 1) << 8));
}

// Cell by cell, with offsets wrapping in the segment as a string
// instruction's 16-bit index does.
void FillVideoCells(uint16_t segment, uint16_t offset, uint16_t cell, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) StoreVideoCell(segment, static_cast<uint16_t>(offset + 2 * i), cell);
}

void MoveVideoCells(uint16_t segment, uint16_t to, uint16_t from, uint16_t count) {
    if (to <= from) {
        for (uint16_t i = 0; i < count; ++i)
            StoreVideoCell(segment, static_cast<uint16_t>(to + 2 * i), LoadVideoCell(segment, static_cast<uint16_t>(from + 2 * i)));
    } else {
        for (uint16_t i = count; i > 0; --i)
            StoreVideoCell(segment, static_cast<uint16_t>(to + 2 * (i - 1)),
                           LoadVideoCell(segment, static_cast<uint16_t>(from + 2 * (i - 1))));
    }
}

}  // namespace pc
