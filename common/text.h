// Text helpers shared by every subsystem.
#pragma once

#include <cstdint>

#include "common/counted_string.h"

// The width is n, but never more than 50. The first `width` characters, or
// the text followed by blanks up to the width.
Text PadRight(const Text& text, uint8_t n);
// The width is n, but never more than 50. Blanks then the text, right
// aligned, or the first `width` characters when the text is not shorter.
Text PadLeft(const Text& text, uint8_t n);
// a to z become A to Z; every other byte stays.
Text UpperText(const Text& text);
// Signed decimal: "-" before negatives, no blanks, no leading zeros.
Text IntToText(int32_t value);
// Leading blanks, optional sign, decimal digits or "$" and hexadecimal
// digits, nothing after. Anything else, or a value outside 32 bits, gives 0.
int32_t TextToInt(const Text& text);
// True when the path names a file (not a directory or volume label).
bool FileExists(const Text& path);

// An IEEE double, given by its bit pattern, rounded to the nearest whole
// number (halves to the even neighbour) and written in decimal, with "-" in
// front of negative values. Values that are not numbers (NaN, infinities)
// give "0". Works for the whole range of doubles without floating-point
// instructions; a result longer than 255 digits is cut.
Text WholeNumberText(uint64_t doubleBits);
