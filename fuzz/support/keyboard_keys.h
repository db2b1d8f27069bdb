// What the fuzz targets of the virtual PC's keyboard check its buffer with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz/support/check.h"
#include "platform/host/keyboard.h"

namespace fuzz {

// Takes every key out of the keyboard buffer, each of them whole (a plain
// key, or 0 followed by its scan code); returns how many there were.
inline size_t TakeWholeKeys() {
    namespace keyboard = hostpc::keyboard;
    size_t keys = 0;
    while (keyboard::KeyPressed()) {
        uint8_t key = keyboard::ReadKey();
        if (key == 0) FUZZ_REQUIRE(keyboard::KeyPressed(), "an extended key's scan code follows its 0");
        if (key == 0) keyboard::ReadKey();
        ++keys;
    }
    return keys;
}

}  // namespace fuzz
