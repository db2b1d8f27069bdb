// Direct stores into text video memory, with the CGA snow check.
#pragma once

#include <cstdint>

#include "common/counted_string.h"

enum class AdapterClass : uint8_t { Monochrome = 0, Cga = 1, Ega = 2, Mcga = 3, Vga = 4 };

constexpr uint16_t kColourSegment = 0xB800;
constexpr uint16_t kMonochromeSegment = 0xB000;

extern uint16_t videoSegment;
extern uint8_t snowCheck;

uint8_t GetVideoMode();
AdapterClass DetectAdapter();
// Chooses videoSegment and snowCheck; runs once at program start.
void SelectVideoSegment();
// Writes the characters into consecutive cells from (row, column).
void VideoWriteAt(const Text& text, uint8_t row, uint8_t column, uint8_t attribute);
// Writes one character into the cell at (row, column).
void VideoWriteCharAt(uint8_t ch, uint8_t row, uint8_t column, uint8_t attribute);
