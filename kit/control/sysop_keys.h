#pragma once

#include <cstdint>

// Acts on the scan code of one local extended key.
void HandleSysopKey(uint8_t scan);
