// The console window model shared by the platforms: a text window given by
// two corners over page 0 of the active text video memory, a window-relative
// cursor that is the BIOS (hardware) cursor, and a current text attribute.
// It implements the pc::Console* calls of platform/platform.h (except the
// keyboard ones) using only pc::StoreVideoCell/LoadVideoCell, the BIOS video
// services and the two hooks below, so it builds freestanding for DOS too.
#pragma once

#include <cstdint>

namespace console {

// Power-on state: the window is the whole screen, the attribute 07h, and
// the video segment taken from the BIOS video mode (B000h in mode 7, else
// B800h). Called once when the program starts, before any console output.
void ConsoleReset();

// The screen size the whole-screen window uses (80 columns; rows from the
// BIOS data area on EGA and later, else 25).
uint8_t ScreenColumns();
uint8_t ScreenRows();

// Provided by each platform.
void BeepHook();                 // BEL written to the console
void CharWrittenHook(uint8_t ch);  // every byte handed to ConsoleWriteChar, before it acts

}  // namespace console
