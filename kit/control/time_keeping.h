// The three clocks of a door run, in whole seconds from the BIOS tick count.
#pragma once

#include <cstdint>

int32_t ElapsedSecs(uint32_t stamp);
int32_t TimeLeftSecs();
int32_t IdleSecsLeft();
int32_t RefreshSecsLeft();
void AdjustTime(int16_t delta);
void SuperviseTime();
