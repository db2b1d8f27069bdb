#include "kit/lifecycle/command_line.h"

#include <cstdint>

#include "platform/platform.h"

namespace {

// Long enough for any switch and a little more, so that a longer argument
// that only starts like one is not taken for it.
constexpr uint16_t kSwitchRoom = 10;

uint8_t Upper(char ch) { return static_cast<uint8_t>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch); }

bool SameWord(const char* argument, const char* word) {
    uint16_t i = 0;
    for (; word[i] != 0; ++i)
        if (Upper(argument[i]) != static_cast<uint8_t>(word[i])) return false;
    return argument[i] == 0;
}

PortSwitch SwitchOf(uint8_t index) {
    char argument[kSwitchRoom];
    pc::GetArgument(index, argument, sizeof argument);
    if (SameWord(argument, "/FOSSIL")) return PortSwitch::kFossil;
    if (SameWord(argument, "/UART")) return PortSwitch::kUart;
    return PortSwitch::kNone;
}

// The command line's index of the n-th positional argument, 0 when fewer.
uint8_t PositionOf(uint8_t n) {
    uint8_t seen = 0;
    for (uint8_t i = 1; i <= pc::ArgumentCount(); ++i) {
        if (SwitchOf(i) != PortSwitch::kNone) continue;
        if (++seen == n) return i;
    }
    return 0;
}

}  // namespace

uint8_t DoorArgumentCount() {
    uint8_t count = 0;
    for (uint8_t i = 1; i <= pc::ArgumentCount(); ++i)
        if (SwitchOf(i) == PortSwitch::kNone) ++count;
    return count;
}

void GetDoorArgument(uint8_t index, char* value, uint16_t capacity) {
    const uint8_t position = PositionOf(index);
    if (position == 0) {
        if (capacity > 0) value[0] = 0;
        return;
    }
    pc::GetArgument(position, value, capacity);
}

PortSwitch PortSwitchGiven() {
    PortSwitch given = PortSwitch::kNone;
    for (uint8_t i = 1; i <= pc::ArgumentCount(); ++i) {
        const PortSwitch s = SwitchOf(i);
        if (s != PortSwitch::kNone) given = s;
    }
    return given;
}
