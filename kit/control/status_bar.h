// The sysop's two-line status bar in screen rows 1 and 2.
#pragma once

#include <cstdint>

#include "common/counted_string.h"

void PutStatusText(uint8_t col, uint8_t row, const Text& text, uint8_t fg, uint8_t bg);
// The modes of DrawStatusBar.
namespace status_bar_mode {
constexpr uint8_t kEverything = 1;
constexpr uint8_t kNameAndLocation = 2;
constexpr uint8_t kRefresh = 3;  // the periodic refresh
constexpr uint8_t kFill = 4;     // the bar's rows in the bar colours
constexpr uint8_t kFlagsOnly = 5;
constexpr uint8_t kBlank = 6;  // the bar's rows blank in black
}  // namespace status_bar_mode

void DrawStatusBar(uint8_t mode);
void ApplyWindow();
void ToggleStatusBar();
