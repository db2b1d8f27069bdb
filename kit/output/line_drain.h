// Waiting for the caller's line to take the queued output: before a text
// goes into a full output buffer, and at the end of the session.
#pragma once

#include <cstdint>

// The output buffer is full: waits for it to drain (at most 100 ticks).
void DrainBeforeQueueing();
// After that wait, the PortStatus of the byte queued next. A byte that
// still found the buffer full shows that not one byte left in the whole
// wait; a line that takes nothing in several such waits in a row (a port
// whose IRQ or vector is not the UART's) ends the session in order, with a
// notice for the sysop.
void NoteLineAfterDrain(uint16_t putStatus);
// At shutdown: waits while the carrier is up for as long as the queued
// bytes need at the line's rate and a margin of 100 ticks (the old fixed
// bound), and gives up at once when the carrier drops. After a carrier loss,
// or on a line found taking nothing, it does not wait at all.
void DrainAtShutdown();
