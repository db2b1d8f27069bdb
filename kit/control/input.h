// The input poll: the only key read, and the door's supervision while it waits.
#pragma once

#include <cstdint>

uint8_t PollKey();
void ToggleFlag(uint8_t& flag);
