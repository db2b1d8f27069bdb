#include "kit/lifecycle/door_state.h"

#include <cstddef>
#include <cstdint>

constinit DoorState door;  // zeroed before the program runs, no start-up code

void ResetDoorState() {
    // Every field's zero is its start value (numbers 0, texts empty,
    // booleans false, no port), so the record is cleared byte by byte; no
    // temporary of the whole record is made on the stack.
    auto* bytes = reinterpret_cast<uint8_t*>(&door);
    for (size_t i = 0; i < sizeof(DoorState); ++i) bytes[i] = 0;
}
