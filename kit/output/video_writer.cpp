// Direct stores into text video memory, with the CGA snow check.
#include "kit/output/video_writer.h"

#include "platform/platform.h"

uint16_t videoSegment = kColourSegment;
uint8_t snowCheck = 0;

namespace {

constexpr uint8_t kVideoInterrupt = 0x10;

// BIOS video services (AH) and their subfunctions.
constexpr uint8_t kGetVideoModeService = 0x0F;
constexpr uint8_t kVideoStateService = 0x1C;        // AL=00h: state buffer size
constexpr uint8_t kVideoStateBufferSize = 0x00;
constexpr uint8_t kAlternateSelectService = 0x12;   // EGA/VGA alternate select
constexpr uint8_t kEgaInformation = 0x10;           // BL=10h
constexpr uint8_t kVideoAddressing = 0x32;          // BL=32h, AL=00h enable

constexpr uint8_t kMonochromeTextMode = 7;
constexpr uint8_t kEgaColourMonitor = 0;
constexpr uint8_t kEgaMonochromeMonitor = 1;

// CGA status register and its bits.
constexpr uint16_t kCgaStatusPort = 0x3DA;
constexpr uint8_t kStatusDisplayInactive = 0x01;  // horizontal or vertical retrace
constexpr uint8_t kStatusVerticalRetrace = 0x08;

constexpr uint16_t kBytesPerRow = 160;  // 80 cells of character and attribute
constexpr uint16_t kBytesPerCell = 2;

// Waits for a moment when the CGA does not read its memory: at once during a
// vertical retrace, otherwise at the start of the next horizontal retrace.
// Interrupts stay enabled.
void WaitForRetrace() {
    uint8_t status = pc::InPort(kCgaStatusPort);
    if (status & kStatusVerticalRetrace) return;
    while (status & kStatusDisplayInactive) status = pc::InPort(kCgaStatusPort);
    while (!(status & kStatusDisplayInactive)) status = pc::InPort(kCgaStatusPort);
}

}  // namespace

uint8_t GetVideoMode() {
    pc::BiosRegisters r;
    r.setAh(kGetVideoModeService);
    pc::CallBios(kVideoInterrupt, r);
    return r.al();
}

AdapterClass DetectAdapter() {
    const uint8_t mode = GetVideoMode();

    // Only a VGA knows the state buffer service; it echoes 1Ch in AL.
    pc::BiosRegisters vga;
    vga.setAh(kVideoStateService);
    vga.setAl(kVideoStateBufferSize);
    vga.cx = 0xFFFF;
    pc::CallBios(kVideoInterrupt, vga);
    if (vga.al() == kVideoStateService) return AdapterClass::Vga;

    // An MCGA answers the video addressing query with 12h in AL.
    pc::BiosRegisters mcga;
    mcga.setAh(kAlternateSelectService);
    mcga.setAl(0x00);
    mcga.setBl(kVideoAddressing);
    pc::CallBios(kVideoInterrupt, mcga);
    if (mcga.al() == kAlternateSelectService) return AdapterClass::Mcga;

    // An EGA fills in CX and reports its monitor in BH; it is the active
    // display only when that monitor type matches the current mode.
    pc::BiosRegisters ega;
    ega.setAh(kAlternateSelectService);
    ega.setBl(kEgaInformation);
    ega.setBh(0xFF);
    ega.cx = 0xFFFF;
    pc::CallBios(kVideoInterrupt, ega);
    if (ega.cx != 0xFFFF) {
        const uint8_t monitor = ega.bh();
        if ((monitor == kEgaColourMonitor && mode != kMonochromeTextMode) ||
            (monitor == kEgaMonochromeMonitor && mode == kMonochromeTextMode))
            return AdapterClass::Ega;
    }

    return mode == kMonochromeTextMode ? AdapterClass::Monochrome : AdapterClass::Cga;
}

void SelectVideoSegment() {
    videoSegment = GetVideoMode() == kMonochromeTextMode ? kMonochromeSegment : kColourSegment;
    snowCheck = DetectAdapter() == AdapterClass::Cga ? 1 : 0;
}

namespace {

// Callers keep their cells on the screen; offsets wrap within the segment
// as the 16-bit address would.
uint16_t CellOffset(uint8_t row, uint8_t column) {
    return static_cast<uint16_t>((row - 1) * kBytesPerRow + (column - 1) * kBytesPerCell);
}

}  // namespace

void VideoWriteAt(const Text& text, uint8_t row, uint8_t column, uint8_t attribute) {
    uint16_t offset = CellOffset(row, column);
    const uint16_t high = static_cast<uint16_t>(attribute << 8);
    for (uint8_t i = 0; i < text.length; ++i) {
        if (snowCheck) WaitForRetrace();
        pc::StoreVideoCell(videoSegment, offset, static_cast<uint16_t>(high | text.chars[i]));
        offset = static_cast<uint16_t>(offset + kBytesPerCell);
    }
}

void VideoWriteCharAt(uint8_t ch, uint8_t row, uint8_t column, uint8_t attribute) {
    const uint16_t offset = CellOffset(row, column);
    if (snowCheck) WaitForRetrace();
    pc::StoreVideoCell(videoSegment, offset, static_cast<uint16_t>(attribute << 8 | ch));
}
