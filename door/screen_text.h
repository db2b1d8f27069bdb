// Building the stats door's screen texts piece by piece: quoted pieces,
// runs of blanks or another character, and single code page 437 bytes.
#pragma once

#include <cstdint>

#include "common/counted_string.h"

class ScreenText {
public:
    ScreenText& Add(const char* piece) {
        text_.Append(piece);
        return *this;
    }
    ScreenText& Add(const Text& piece) {
        text_.Append(piece);
        return *this;
    }
    ScreenText& Byte(uint8_t ch) {
        text_.Append(ch);
        return *this;
    }
    ScreenText& Repeat(uint8_t ch, uint8_t count) {
        text_.AppendRepeated(ch, count);
        return *this;
    }
    ScreenText& Blanks(uint8_t count) { return Repeat(' ', count); }
    const Text& Get() const { return text_; }

private:
    Text text_;
};

// Code page 437 shades, blocks and box pieces used on the stats screen.
namespace cp437 {
constexpr uint8_t kLightShade = 0xB0;
constexpr uint8_t kMediumShade = 0xB1;
constexpr uint8_t kDarkShade = 0xB2;
constexpr uint8_t kFullBlock = 0xDB;
constexpr uint8_t kBoxB8 = 0xB8;
constexpr uint8_t kGrave = 0x60;  // drawn as the frame's lower-left corner
constexpr uint8_t kHorizontalLine = 0xC4;
constexpr uint8_t kMiddleDot = 0xFA;
}  // namespace cp437
