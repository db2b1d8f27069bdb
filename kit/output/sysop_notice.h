// Notices for the sysop, and the points where the door waits.
//
// A notice is a short message on the local screen's bottom row (never sent
// to the caller, never captured, no cursor moved). It is drawn at the
// door's next wait rather than at once, so that a notice raised while a
// screen is being built (before its clear-screen, say) is still seen.
#pragma once

#include <cstdint>

#include "common/counted_string.h"

// Keeps the notice (its first 80 characters) for the next wait.
void PostSysopNotice(const Text& text);
// Every wait of the door begins here: the capture file is brought up to
// date and a pending notice is drawn.
void PrepareToWait();
// A pause in the door's own screens (its animations): PrepareToWait, then
// the delay.
void PauseMs(uint16_t milliseconds);
