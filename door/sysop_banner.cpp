// The sysop availability banner: 29 frames on row 13 of the stats screen,
// inside the 60 blank columns of the frame's lower border.
#include <cstdint>

#include "door/screen_text.h"
#include "door/stats_door.h"
#include "kit/lifecycle/door_state.h"
#include "kit/output/colour_codes.h"
#include "kit/output/sysop_notice.h"
#include "platform/platform.h"

namespace {

using namespace cp437;

constexpr uint8_t kFrameCount = 29;
constexpr uint8_t kBarFrameCount = 26;  // frames 1 to 26 carry the spinning bars
constexpr int16_t kBannerRow = 13;
constexpr int16_t kBannerColumn = 12;
constexpr uint16_t kFramePauseMs = 50;

constexpr char kLeftBar[] = "\\-/|";
constexpr char kRightBar[] = "/-\\|";

constexpr char kNotAvailable[] = "Sysop Is Not Available";
constexpr char kAvailable[] = "Sysop Is Available";

// What changes between the bar frames: the text between the brackets, its
// exclamation marks, the gaps inside the brackets and the blanks after the
// right bar.
struct BarFrame {
    const char* text;
    const char* marks;
    uint8_t innerLeftGap;
    uint8_t innerRightGap;
    uint8_t trailingBlanks;
};

// Frame k (1 to 26): k - 1 blanks fewer in front as the brackets open.
Text BuildBarFrame(uint8_t k, const BarFrame& frame) {
    uint8_t barIndex = static_cast<uint8_t>((k - 1) % 4);
    ScreenText line;
    line.Add("@X16").Blanks(static_cast<uint8_t>(kBarFrameCount - k)).Byte(kLeftBar[barIndex]);
    line.Add("@X13").Byte(kHorizontalLine).Byte(kMiddleDot).Blanks(frame.innerLeftGap);
    line.Add("@X16").Add(frame.text);
    line.Add("@X13").Add(frame.marks).Blanks(frame.innerRightGap);
    line.Byte(kMiddleDot).Byte(k <= 2 ? static_cast<uint8_t>('-') : kHorizontalLine);
    line.Add("@X16").Byte(kRightBar[barIndex]).Blanks(frame.trailingBlanks);
    line.Add("@X07");
    return line.Get();
}

// Frames 27 to 29: the bars are gone, the brackets move out and drop away.
// The blanks left and right of the phrase in each of the three frames.
struct ClosingBlanks {
    uint8_t left;
    uint8_t right;
};

Text BuildClosingFrame(uint8_t k, const char* phrase, ClosingBlanks blanks) {
    ScreenText line;
    switch (k) {
        case 27:
            line.Add("@X16@X13").Byte(kHorizontalLine).Byte(kMiddleDot).Blanks(blanks.left).Add("@X16").Add(phrase);
            line.Add("@X13!!").Blanks(blanks.right).Byte(kMiddleDot).Byte(kHorizontalLine);
            break;
        case 28:
            line.Add("@X16@X13").Byte(kMiddleDot).Blanks(blanks.left).Add("@X16").Add(phrase);
            line.Add("@X13!!").Blanks(blanks.right).Byte(kMiddleDot);
            break;
        default:  // 29: the plain message
            line.Add("@X16").Blanks(blanks.left).Add(phrase).Add("@X13!!").Blanks(blanks.right);
            break;
    }
    line.Add("@X07");
    return line.Get();
}

void ShowFrame(uint8_t k, const Text& frame) {
    AnsiGotoXY(kBannerRow, kBannerColumn);
    PutColourLine(frame);
    if (k < kFrameCount) PauseMs(kFramePauseMs);
}

void ShowClosingFrames(const char* phrase, const ClosingBlanks (&blanks)[3]) {
    for (uint8_t k = 27; k <= kFrameCount; ++k) ShowFrame(k, BuildClosingFrame(k, phrase, blanks[k - 27]));
}

}  // namespace

void ShowSysopBanner() {
    if (door.doorInfo.sysopAvailable())
        AnimateSysopAvailable();
    else
        AnimateSysopNotAvailable();
}

void AnimateSysopNotAvailable() {
    // Frames 2 to 12; from 13 on the phrase is whole and the brackets open.
    static constexpr BarFrame kOpening[] = {
        {"ot", "", 0, 0, 22},
        {"Not A", "", 0, 0, 21},
        {" Not Av", "", 0, 0, 20},
        {"s Not Ava", "", 0, 0, 19},
        {"Is Not Avai", "", 0, 0, 18},
        {" Is Not Avail", "", 0, 0, 17},
        {"p Is Not Availa", "", 0, 0, 16},
        {"op Is Not Availab", "", 0, 0, 15},
        {"sop Is Not Availabl", "", 0, 0, 14},
        {"ysop Is Not Available", "", 0, 0, 13},
        {kNotAvailable, "!", 0, 0, 12},
    };
    // Frame 1: the closed brackets only, no text between them.
    ShowFrame(1, ScreenText().Add("@X16").Blanks(25).Add("\\@X13").Byte(kHorizontalLine).Byte(kMiddleDot)
                     .Byte(kMiddleDot).Add("-@X16/").Blanks(23).Add("@X07").Get());
    for (uint8_t k = 2; k <= kBarFrameCount; ++k) {
        if (k <= 12) {
            ShowFrame(k, BuildBarFrame(k, kOpening[k - 2]));
        } else {
            uint8_t trailing = k < 24 ? static_cast<uint8_t>(24 - k) : 0;
            BarFrame open{kNotAvailable, "!!", static_cast<uint8_t>(k - 12), static_cast<uint8_t>(k - 13), trailing};
            ShowFrame(k, BuildBarFrame(k, open));
        }
    }
    static constexpr ClosingBlanks kClosing[] = {{15, 14}, {16, 15}, {17, 18}};
    ShowClosingFrames(kNotAvailable, kClosing);
    // The last frame's CR LF has left the cursor at row 14, column 1.
}

void AnimateSysopAvailable() {
    // Frames 1 to 10; from 11 on the phrase is whole and the brackets open.
    static constexpr BarFrame kOpening[] = {
        {"Av", "", 0, 0, 25},
        {" Ava", "", 0, 0, 24},
        {"s Avai", "", 0, 0, 23},
        {"Is Avail", "", 0, 0, 22},
        {" Is Availa", "", 0, 0, 21},
        {"p Is Availab", "", 0, 0, 20},
        {"op Is Availabl", "", 0, 0, 19},
        {"sop Is Available", "", 0, 0, 18},
        {"ysop Is Available", "!", 0, 0, 17},
        {kAvailable, "!!", 0, 0, 16},
    };
    for (uint8_t k = 1; k <= kBarFrameCount; ++k) {
        if (k <= 10) {
            ShowFrame(k, BuildBarFrame(k, kOpening[k - 1]));
        } else {
            BarFrame open{kAvailable, "!!", static_cast<uint8_t>(k - 10), static_cast<uint8_t>(k - 11),
                          static_cast<uint8_t>(26 - k)};
            ShowFrame(k, BuildBarFrame(k, open));
        }
    }
    static constexpr ClosingBlanks kClosing[] = {{17, 16}, {18, 17}, {19, 19}};
    ShowClosingFrames(kAvailable, kClosing);
    AnsiGotoXY(14, 1);
}
