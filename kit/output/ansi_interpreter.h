// The local ANSI interpreter: carries out the caller's ANSI sequences on the
// local console window.
#pragma once

#include <cstdint>

void AnsiPutChar(uint8_t ch);
void AnsiResetParser();
uint16_t AnsiNextParam();
