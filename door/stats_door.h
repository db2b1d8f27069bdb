// The statistics door: its main sequence, screens, rank gauge and banner.
#pragma once

#include <cstdint>

#include "common/counted_string.h"
#include "kit/lifecycle/node_config.h"

// The node number, and the directory of the stats copy (without it the
// copy is \config.<node> in the current drive's root).
constexpr const char* kStatsUsage = "Usage  : TQSTATS <Node Number> [<Stats Directory>]";

// The whole program after the runtime: module initialisation in order, then
// the stats door's sequence; ends the program with exit code 0.
[[noreturn]] void ProgramMain();

void StatsMain();
void AnsiGotoXY(int16_t row, int16_t column);
void DrawStatsFrame();
void ReadStatsConfig();
void ShowStatsValues();
void ShowRankGauge();
void ShowSysopBanner();
void AnimateSysopAvailable();
void AnimateSysopNotAvailable();

// The node configuration read from statsDir; only the rank levels are used.
extern NodeConfig statsConfig;
// The second command-line argument, taken as a directory (empty without one).
extern CountedString<255> statsDir;
