// The stats door's main sequence: the frame, the caller's values, the rank
// gauge and the availability banner, then the hand-back to the BBS.
#include "door/stats_door.h"

#include <cstdint>

#include "common/text.h"
#include "door/screen_text.h"
#include "kit/lifecycle/command_line.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/lifecycle.h"
#include "kit/output/colour_codes.h"
#include "kit/output/output.h"
#include "kit/output/sysop_notice.h"
#include "platform/platform.h"

constinit NodeConfig statsConfig;
constinit CountedString<255> statsDir;

namespace {

using namespace cp437;

constexpr uint16_t kGaugeColumn = 73;
constexpr uint8_t kGaugeBottomRow = 9;
constexpr uint16_t kGaugePauseMs = 100;

void PutValueAt(int16_t row, int16_t column, const Text& text) {
    AnsiGotoXY(row, column);
    PutColourText(text);
}

// A file count in the frame's three columns (26 to 28; 29 is the blank
// before "files."). Up to 999 the count itself; a larger one in a shorter
// form, cut (never rounded up), so the sheet never shows a wrong number:
// 1K to 99K, .1M to .9M (hundreds of thousands), 1M to 99M, .1G to .9G,
// then 1G and 2G. A negative count (no real count is one) keeps its sign
// where its form still fits, and shows "***" where none does.
Text FileCountText(int32_t count) {
    constexpr uint8_t kRoom = 3;
    const uint32_t magnitude = count < 0 ? 0u - static_cast<uint32_t>(count) : static_cast<uint32_t>(count);
    constexpr struct {
        uint32_t below;    // the form is for magnitudes under this
        uint32_t unit;     // what one of the shown digits stands for
        bool tenths;       // shown as "." and the tenths of the letter's unit
        uint8_t letter;
    } kForms[] = {
        {1000, 1, false, 0},
        {100000, 1000, false, 'K'},
        {1000000, 100000, true, 'M'},
        {100000000, 1000000, false, 'M'},
        {1000000000, 100000000, true, 'G'},
        {UINT32_MAX, 1000000000, false, 'G'},
    };
    Text text;
    if (count < 0) text.Append(uint8_t{'-'});
    for (const auto& form : kForms) {
        if (magnitude >= form.below && form.below != UINT32_MAX) continue;
        if (form.tenths) text.Append(uint8_t{'.'});
        text.Append(IntToText(static_cast<int32_t>(magnitude / form.unit)));
        if (form.letter != 0) text.Append(form.letter);
        break;
    }
    if (text.length > kRoom) {
        text.Clear();
        text.AppendRepeated('*', kRoom);
    }
    return PadRight(text, kRoom);
}

Text RatioTypeText(uint8_t ratioType) {
    switch (ratioType) {
        case 1: return Text("Files & bytes");
        case 2: return Text("Files        ");
        case 3: return Text("Bytes        ");
        case 4: return Text("Disabled     ");
        default: return Text();
    }
}

}  // namespace

void StatsMain() {
    DrawStatsFrame();
    ReadStatsConfig();
    ShowStatsValues();
    ShowRankGauge();
    ShowSysopBanner();
    AnsiGotoXY(15, 1);
    DoorShutdown();
}

void AnsiGotoXY(int16_t row, int16_t column) {
    Text sequence;
    sequence.Append(uint8_t{27});
    sequence.Append("[");
    sequence.Append(IntToText(row));
    sequence.Append(";");
    sequence.Append(IntToText(column));
    sequence.Append("H");
    PutText(sequence);
}

void DrawStatsFrame() {
    // Row 1, after clearing the screen.
    PutColourLine(ScreenText().Add("@CLS@").Blanks(2).Add("@X05.---@X01 @X05--@X01 @X05").Repeat('-', 67)
                      .Add(".@X07").Get());
    // Row 2, in two texts.
    PutColourText(ScreenText().Add(" @X01").Byte(kLightShade).Byte(kMediumShade).Byte(kDarkShade).Byte(kFullBlock)
                      .Add("@X13-@X16<@X13<@X16<@X13-@X16 TARKON Stats 1@X13.@X160 Real Time @X13/@X16Q Door"
                           "@X13!@X16 Morvaine ")
                      .Get());
    PutColourLine(ScreenText().Add("TARKON @X13").Byte(kBoxB8).Add("@X16 1996 @X13-@X16>@X13>@X16>@X13-@X16 @X01")
                      .Byte(kDarkShade).Byte(kMediumShade).Byte(kLightShade).Add("@X07").Get());
    // Row 3.
    PutColourLine(ScreenText().Blanks(2).Add("@X05|@X07").Blanks(71).Add("@X05 @X07").Blanks(2).Add("@X05|@X07").Get());
    // Row 4.
    PutColourLine(ScreenText().Blanks(2).Add("@X05(@X07 Location").Blanks(3).Add("@X06").Blanks(2).Add(":").Blanks(2)
                      .Add("@X07").Blanks(19).Add("# Times on @X06 :@X07").Blanks(19).Add("@X05 .----|@X07").Get());
    // Row 5: ends without a closing @X07; the next row sets its colours.
    PutColourLine(ScreenText().Blanks(2).Add("@X05|@X07 Last Date On@X06 :@X07").Blanks(21).Add("Top Cps Ul @X06 :")
                      .Blanks(9).Add("Sourcerer @X05| |---(").Get());
    // Row 6.
    PutColourLine(ScreenText().Blanks(2).Add("@X05l@X07 Byte Limit").Blanks(2).Add("@X06 :@X07").Blanks(21)
                      .Add("Top Cps Dl @X06 :").Blanks(13).Add("Druid @X05| |").Blanks(3).Add("|@X07").Get());
    // Row 7.
    PutColourLine(ScreenText().Blanks(2).Add("@X05|@X07 Ration Type").Blanks(2).Add("@X06:@X07").Blanks(21).Add("Ratio")
                      .Blanks(6).Add("@X06 :").Blanks(13).Add("Dwarf @X05| |").Blanks(3).Add("|@X07").Get());
    // Row 8.
    PutColourLine(ScreenText().Blanks(2).Add("@X05|@X07").Blanks(36).Add("Msgs posted@X06 :@X07").Blanks(9).Add("@X06")
                      .Blanks(6).Add("Orc @X05| |").Blanks(3).Add("|@X07").Get());
    // Row 9.
    PutColourLine(ScreenText().Blanks(2).Add("@X05|@X07 Uls@X06 :").Blanks(3).Add("@X07").Blanks(10).Add("in").Blanks(5)
                      .Add("files.").Blanks(4).Add("Msgs read").Blanks(3).Add("@X06:").Blanks(9)
                      .Add("Barbarian @X05| |---(@X07").Get());
    // Row 10.
    PutColourLine(ScreenText().Blanks(2).Add("@X05:@X07 Dls@X06 :").Blanks(2).Add("@X07").Blanks(11).Add("in").Blanks(5)
                      .Add("files.").Blanks(4).Add("Seclevel").Blanks(4).Add("@X06:@X07").Blanks(20).Add("@X05")
                      .Byte(kGrave).Add("----|@X07").Get());
    // Row 11.
    PutColourLine(ScreenText().Blanks(2).Add("@X05|@X07 Current sentby@X06 :@X07").Blanks(57).Add("@X05|@X07").Get());
    // Row 12.
    PutColourLine(ScreenText().Blanks(2).Add("@X05|@X07").Blanks(74).Add("@X05l@X07").Get());
    // Row 13, in two texts; its 60 blanks (columns 11 to 70) hold the banner.
    PutColourText(ScreenText().Add(" @X01").Byte(kLightShade).Byte(kMediumShade).Byte(kDarkShade).Byte(kFullBlock)
                      .Add("@X13-@X16<@X13<@X16<@X13-@X16").Blanks(60).Add("@X13-@X16>").Get());
    PutColourLine(ScreenText().Add("@X13>@X16>@X13-@X01").Byte(kFullBlock).Byte(kDarkShade).Byte(kMediumShade)
                      .Byte(kLightShade).Add("@X07").Get());
    // Row 14.
    PutColourLine(ScreenText().Blanks(2).Add("@X05").Byte(kGrave).Repeat('-', 68).Add(" -- --'@X07").Get());
}

void ReadStatsConfig() {
    statsDir.Clear();
    if (DoorArgumentCount() >= 2) {
        char argument[256];
        GetDoorArgument(2, argument, sizeof argument);
        statsDir = argument;
    }
    Text path = statsDir;
    path.Append("\\config.");
    path.Append(IntToText(door.nodeNumber));
    ReadRecord(path, pc::open_mode::kReadOnly, statsConfig.bytes, NodeConfig::kSize);  // only read
}

void ShowStatsValues() {
    const DoorInfo& info = door.doorInfo;
    PutValueAt(4, 20, PadRight(info.userLocation(), 19));
    PutValueAt(4, 54, IntToText(info.timesOn()));
    PutValueAt(5, 20, info.lastDateOn());
    PutColourText(ScreenText().Blanks(2).Add(info.lastTimeOn()).Get());
    PutValueAt(5, 54, IntToText(info.topCpsUpload()));
    PutValueAt(6, 20, IntToText(info.byteLimit()));
    PutValueAt(6, 54, IntToText(info.topCpsDownload()));
    PutValueAt(7, 20, RatioTypeText(info.ratioType()));
    PutValueAt(7, 54, ScreenText().Add(IntToText(info.ratio())).Add("/1").Get());
    PutValueAt(8, 54, IntToText(info.messagesPosted()));
    PutValueAt(9, 11, WholeNumberText(info.uploadBytesBits()));
    PutValueAt(9, 26, FileCountText(info.uploadCount()));
    PutValueAt(9, 54, IntToText(info.messagesRead()));
    PutValueAt(10, 11, WholeNumberText(info.downloadBytesBits()));
    PutValueAt(10, 26, FileCountText(info.downloadCount()));
    PutValueAt(10, 54, IntToText(info.securityLevel()));
    // PadRight never makes more than 50 characters.
    PutValueAt(11, 22, PadRight(info.sentBy(), 60));
}

void ShowRankGauge() {
    // The cells of the fullest gauge, bottom (row 9) first; rank k lights
    // the last k of them, so the darkest lit cell is always at the bottom.
    constexpr uint8_t kCells[NodeConfig::kRankCount] = {kFullBlock, kFullBlock, kDarkShade, kMediumShade,
                                                        kLightShade};
    uint8_t level = door.doorInfo.securityLevel();
    uint8_t rank = 0;
    for (uint8_t k = 1; k <= NodeConfig::kRankCount; ++k) {
        if (statsConfig.rankLevel(k) == level) {
            rank = k;
            break;
        }
    }
    for (uint8_t i = 0; i < rank; ++i) {
        ScreenText cell;
        if (i == 0) cell.Add("@X01");
        cell.Byte(kCells[NodeConfig::kRankCount - rank + i]);
        PutValueAt(static_cast<int16_t>(kGaugeBottomRow - i), kGaugeColumn, cell.Get());
        if (i + 1 < rank) PauseMs(kGaugePauseMs);
    }
}
