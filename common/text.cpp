// Text helpers shared by every subsystem.
#include "common/text.h"

#include "platform/platform.h"

namespace {

constexpr uint8_t kMaxPadWidth = 50;
constexpr uint8_t kBlank = ' ';

uint8_t PadWidth(uint8_t n) { return n > kMaxPadWidth ? kMaxPadWidth : n; }

// Value of one hexadecimal digit of either case, or 16 for any other byte.
uint8_t HexDigitValue(uint8_t ch) {
    if (ch >= '0' && ch <= '9') return static_cast<uint8_t>(ch - '0');
    if (ch >= 'A' && ch <= 'F') return static_cast<uint8_t>(ch - 'A' + 10);
    if (ch >= 'a' && ch <= 'f') return static_cast<uint8_t>(ch - 'a' + 10);
    return 16;
}

// A non-negative whole number of up to 1024 bits held in decimal, in limbs of
// nine digits (least significant limb first). Only doubling and adding one
// are needed to build it bit by bit, so no wide division ever happens.
struct DecimalNumber {
    static constexpr uint32_t kLimbBase = 1000000000;  // 10^9 per limb
    static constexpr uint8_t kLimbDigits = 9;
    static constexpr uint8_t kMaxLimbs = 36;  // 324 digits: 2^1024 has 309

    uint32_t limbs[kMaxLimbs] = {};
    uint8_t used = 1;

    // this := this * 2 + bit
    void DoubleAndAdd(uint32_t bit) {
        uint32_t carry = bit;
        for (uint8_t i = 0; i < used; ++i) {
            uint32_t v = limbs[i] * 2 + carry;  // < 2 * 10^9 + 1, fits 32 bits
            carry = v >= kLimbBase ? 1 : 0;
            limbs[i] = carry ? v - kLimbBase : v;
        }
        if (carry && used < kMaxLimbs) limbs[used++] = carry;
    }

    bool IsZero() const { return used == 1 && limbs[0] == 0; }

    void AppendTo(Text& out) const {
        // Most significant limb without leading zeros, the others in full.
        uint8_t digits[kLimbDigits];
        for (uint8_t i = used; i-- > 0;) {
            uint32_t v = limbs[i];
            uint8_t count = 0;
            do {
                digits[count++] = static_cast<uint8_t>('0' + v % 10);
                v /= 10;
            } while (v != 0 && count < kLimbDigits);
            if (i != used - 1)
                while (count < kLimbDigits) digits[count++] = '0';
            while (count > 0) out.Append(digits[--count]);
        }
    }
};

}  // namespace

Text PadRight(const Text& text, uint8_t n) {
    uint8_t width = PadWidth(n);
    Text result = text;
    result.Truncate(width);
    result.AppendRepeated(kBlank, static_cast<uint16_t>(width - result.length));
    return result;
}

Text PadLeft(const Text& text, uint8_t n) {
    uint8_t width = PadWidth(n);
    Text result;
    if (text.length >= width) {
        result.AssignBytes(text.chars, width);
        return result;
    }
    result.AppendRepeated(kBlank, static_cast<uint16_t>(width - text.length));
    result.Append(text);
    return result;
}

Text UpperText(const Text& text) {
    Text result = text;
    for (uint8_t i = 0; i < result.length; ++i)
        if (result.chars[i] >= 'a' && result.chars[i] <= 'z') result.chars[i] = static_cast<uint8_t>(result.chars[i] - 32);
    return result;
}

Text IntToText(int32_t value) {
    Text result;
    // The magnitude as unsigned, so -2147483648 needs no special case.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    if (value < 0) result.Append(uint8_t{'-'});
    uint8_t digits[10];
    uint8_t count = 0;
    do {
        digits[count++] = static_cast<uint8_t>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count > 0) result.Append(digits[--count]);
    return result;
}

int32_t TextToInt(const Text& text) {
    uint8_t i = 0;
    while (i < text.length && text.chars[i] == kBlank) ++i;
    bool negative = false;
    if (i < text.length && (text.chars[i] == '+' || text.chars[i] == '-')) {
        negative = text.chars[i] == '-';
        ++i;
    }
    uint32_t base = 10;
    if (i < text.length && text.chars[i] == '$') {
        base = 16;
        ++i;
    }
    if (i >= text.length) return 0;  // no digits at all

    // The largest magnitude the sign allows: 2^31 - 1, or 2^31 for "-".
    const uint32_t limit = negative ? 0x80000000u : 0x7FFFFFFFu;
    uint32_t magnitude = 0;
    for (; i < text.length; ++i) {
        uint8_t digit = HexDigitValue(text.chars[i]);
        if (digit >= base) return 0;
        if (magnitude > (limit - digit) / base) return 0;  // would pass the limit
        magnitude = magnitude * base + digit;
    }
    return negative ? static_cast<int32_t>(0u - magnitude) : static_cast<int32_t>(magnitude);
}

bool FileExists(const Text& path) {
    if (path.Empty()) return false;
    char asciiz[256];
    path.CopyToAsciiz(asciiz, sizeof asciiz);
    uint16_t attributes = 0;
    if (pc::DosGetAttributes(asciiz, attributes) != 0) return false;
    return (attributes & (pc::file_attribute::kDirectory | pc::file_attribute::kVolumeLabel)) == 0;
}

Text WholeNumberText(uint64_t doubleBits) {
    constexpr uint16_t kExponentAllOnes = 0x7FF;  // infinities and NaNs
    constexpr int16_t kExponentBias = 1075;       // 1023 + 52 fraction bits
    constexpr uint8_t kFractionBits = 52;
    constexpr uint64_t kFractionMask = (uint64_t{1} << kFractionBits) - 1;

    const bool negative = (doubleBits >> 63) != 0;
    const uint16_t exponent = static_cast<uint16_t>((doubleBits >> kFractionBits) & kExponentAllOnes);
    const uint64_t fraction = doubleBits & kFractionMask;

    Text result;
    // NaN, infinities, zeros and subnormals (all below 2^-1022) give "0".
    if (exponent == kExponentAllOnes || exponent == 0) {
        result.Append(uint8_t{'0'});
        return result;
    }

    // value = significand * 2^shift, with the implicit leading 1.
    uint64_t significand = fraction | (uint64_t{1} << kFractionBits);
    const int16_t shift = static_cast<int16_t>(exponent - kExponentBias);
    uint16_t extraDoublings = 0;
    if (shift >= 0) {
        extraDoublings = static_cast<uint16_t>(shift);
    } else if (shift < -(kFractionBits + 1)) {
        significand = 0;  // below 0.5
    } else {
        // Round to nearest, ties to even, on the bits shifted out.
        const uint8_t dropped = static_cast<uint8_t>(-shift);
        const uint64_t remainder = significand & ((uint64_t{1} << dropped) - 1);
        const uint64_t half = uint64_t{1} << (dropped - 1);
        significand >>= dropped;
        if (remainder > half || (remainder == half && (significand & 1) != 0)) ++significand;
    }

    DecimalNumber number;
    for (int8_t bit = 63; bit >= 0; --bit) number.DoubleAndAdd(static_cast<uint32_t>((significand >> bit) & 1));
    for (uint16_t i = 0; i < extraDoublings; ++i) number.DoubleAndAdd(0);

    // -0.4 rounds to 0, which has no sign.
    if (negative && !number.IsZero()) result.Append(uint8_t{'-'});
    number.AppendTo(result);
    return result;
}
