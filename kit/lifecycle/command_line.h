// The door's command line: the positional arguments (the node number, then
// the door's own) with the kit's switches taken out, wherever they stand.
//
// Switches, either case:
//   /FOSSIL   the serial port is the FOSSIL driver behind INT 14h
//   /UART     the serial port is the UART, programmed by the kit's own driver
// The last one given counts. Any other argument is positional, so the forms
// "<node>" and "<node> <stats-dir>" read as they always have.
#pragma once

#include <cstdint>

enum class PortSwitch : uint8_t { kNone, kUart, kFossil };

// Arguments other than switches, and the index-th of them (1-based), cut to
// fit capacity (which counts the terminating zero).
uint8_t DoorArgumentCount();
void GetDoorArgument(uint8_t index, char* value, uint16_t capacity);

// The port kind the command line asks for.
PortSwitch PortSwitchGiven();
