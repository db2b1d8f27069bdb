// The three clocks of a door run, in whole seconds from the BIOS tick count.
#pragma once

#include <cstdint>

// One day of BIOS ticks: the count goes back to 0 at midnight.
constexpr uint32_t kBiosTicksPerDay = 1573040;

// Ticks since a stamp, carried across midnight: a stamp taken before the
// count went back to 0 still gives the time that really passed.
uint32_t TicksSince(uint32_t stamp);

int32_t ElapsedSecs(uint32_t stamp);
int32_t TimeLeftSecs();
int32_t IdleSecsLeft();
int32_t RefreshSecsLeft();
void AdjustTime(int16_t delta);
void SuperviseTime();
