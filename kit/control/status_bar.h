// The sysop's two-line status bar in screen rows 1 and 2.
#pragma once

#include <cstdint>

#include "common/counted_string.h"

void PutStatusText(uint8_t col, uint8_t row, const Text& text, uint8_t fg, uint8_t bg);
// 1 everything, 2 name and location, 3 periodic refresh, 4 fill in the bar
// colours, 5 flags only, 6 blank in black.
void DrawStatusBar(uint8_t mode);
void ApplyWindow();
void ToggleStatusBar();
