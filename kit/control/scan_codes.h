// Scan codes of the PC keyboard's extended keys: the byte that follows the 0
// of an extended key. The sysop's hot keys are looked up by them, and the
// virtual PC's keyboard produces them.
#pragma once

#include <cstdint>

namespace scan {
constexpr uint8_t kAltQ = 16;
constexpr uint8_t kAltA = 30;
constexpr uint8_t kAltS = 31;
constexpr uint8_t kAltF = 33;
constexpr uint8_t kAltH = 35;
constexpr uint8_t kAltX = 45;
constexpr uint8_t kAltC = 46;
constexpr uint8_t kF1 = 59;       // F1..F10: 59..68
constexpr uint8_t kF10 = 68;
constexpr uint8_t kHome = 71;
constexpr uint8_t kUp = 72;
constexpr uint8_t kPgUp = 73;
constexpr uint8_t kLeft = 75;
constexpr uint8_t kRight = 77;
constexpr uint8_t kEnd = 79;
constexpr uint8_t kDown = 80;
constexpr uint8_t kPgDn = 81;
constexpr uint8_t kIns = 82;
constexpr uint8_t kDel = 83;
constexpr uint8_t kShiftF1 = 84;  // Shift-F1..F10: 84..93
constexpr uint8_t kCtrlF1 = 94;   // Ctrl-F1..F10: 94..103
constexpr uint8_t kCtrlF10 = 103;

// The letter keys, a to z, as Alt gives them.
constexpr uint8_t kAltLetter[26] = {
    30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,  // a..m
    49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44,  // n..z
};
}  // namespace scan
