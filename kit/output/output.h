// The output pipeline: to the caller, the capture file and the local screen.
#pragma once

#include <cstdint>

#include "common/counted_string.h"

void SendRemote(const Text& text);
// SendRemote and PutDirectText for one character, without a text around it.
void SendRemoteChar(uint8_t ch);
void PutText(const Text& text);
void PutLine(const Text& text);
void PutDirectText(const Text& text);
void PutDirectChar(uint8_t ch);
void EraseChars(uint8_t count);
// The pause prompt, while it waits, is the last thing on both screens:
// before any other output (a macro, the two-minute warning, a chat) it is
// erased, so that output takes its place and no later erasure can reach
// into it. Every operation that sends calls this first.
void ErasePausePrompt();
bool WrapWord(Text& line);
void HideCursor();
void ShowCursor();
void PlaceCursor(uint8_t column, uint8_t row);
