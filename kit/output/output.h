// The output pipeline: to the caller, the capture file and the local screen.
#pragma once

#include <cstdint>

#include "common/counted_string.h"

void SendRemote(const Text& text);
void PutText(const Text& text);
void PutLine(const Text& text);
void PutDirectText(const Text& text);
void EraseChars(uint8_t count);
bool WrapWord(Text& line);
void HideCursor();
void ShowCursor();
void PlaceCursor(uint8_t column, uint8_t row);
