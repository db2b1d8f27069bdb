// CP437 and UTF-8 on the caller's line and in the records' texts. Expected
// code points are those of the IBM PC character set chart.
#include "platform/host/cp437.h"

#include <gtest/gtest.h>

namespace hostpc {
namespace {

// Checks the conversions between CP437 bytes and Unicode at three levels: single glyphs, whole
// strings, and a decoder fed byte by byte. The glyph lookup and its reverse are compared with
// chosen pairs, then with each other. The two string conversions differ on purpose, since control
// bytes pass through on the way to UTF-8 while unfit UTF-8 is refused on the way back. The decoder
// has no way to refuse, so it puts a question mark in the output instead.
TEST(Cp437, GlyphsOfTheChart) {
    struct Case {
        uint8_t byte;
        char32_t codePoint;
    };
    const Case cases[] = {
        {0x01, 0x263A}, {0x03, 0x2665}, {0x10, 0x25BA}, {0x1F, 0x25BC}, {'A', 'A'},     {0x7F, 0x2302},
        {0x80, 0x00C7}, {0x9B, 0x00A2}, {0x9E, 0x20A7}, {0xB0, 0x2591}, {0xB3, 0x2502}, {0xC9, 0x2554},
        {0xCD, 0x2550}, {0xDB, 0x2588}, {0xE1, 0x00DF}, {0xE6, 0x00B5}, {0xFB, 0x221A}, {0xFE, 0x25A0},
        {0xFF, 0x00A0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        EXPECT_EQ(Cp437Glyph(c.byte), c.codePoint);
        EXPECT_EQ(Cp437FromCodePoint(c.codePoint), c.byte);
    }
}

TEST(Cp437, EveryByteComesBackFromItsGlyph) {
    // Catches a glyph listed twice or a slip in the table's order.
    for (int b = 1; b < 256; ++b) {
        auto back = Cp437FromCodePoint(Cp437Glyph(static_cast<uint8_t>(b)));
        ASSERT_TRUE(back.has_value()) << b;
        EXPECT_EQ(*back, b);
    }
}

// Bytes such as ESC, CR and BEL stay single bytes here although Cp437Glyph has pictures for the
// control range. Turning 0x1B into its glyph would break the colour sequence in the first case.
TEST(Cp437, ToUtf8KeepsControlsAndTranslatesTheRest) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"ansi sequence and line end", "\x1b[1;33mHi\r\n\a\b", "\x1b[1;33mHi\r\n\a\b"},
        {"frame corner and line", "\xC9\xCD\xBB", "\u2554\u2550\u2557"},
        {"square bullet", "\xFE ok", "\u25A0 ok"},
        {"shade blocks", "\xB0\xB1\xB2\xDB", "\u2591\u2592\u2593\u2588"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Cp437ToUtf8(c.in), c.out);
    }
}

// The result is all or nothing: "A\xC3" gives no string at all, not "A".
TEST(Cp437, FromUtf8RefusesWhatItCannotHold) {
    struct Case {
        const char* name;
        std::string in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"ascii", "Hello", std::string("Hello")},
        {"box drawing", "\u2554\u2550\u2557", std::string("\xC9\xCD\xBB")},
        {"latin letters of the code page", "\u00C7\u00FC", std::string("\x80\x81")},
        {"a glyph of the control range", "\u263A", std::string("\x01")},
        {"euro sign: not in the code page", "\u20AC", std::nullopt},
        {"cut sequence", "A\xC3", std::nullopt},
        {"overlong slash", "\xC0\xAF", std::nullopt},
        {"surrogate", "\xED\xA0\x80", std::nullopt},
        {"stray continuation", "\x80", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8ToCp437(c.in), c.out);
    }
}

// A broken sequence costs one question mark, not one per byte: the overlong pair C1 81 gives "?".
// A plain byte that cuts a sequence is kept, so E2 followed by "A" gives "?A".
TEST(Cp437, DecoderTakesCharactersSplitAcrossReads) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"box corner", "\u2554", "\xC9"},
        {"two characters", "a\u00E9b", "a\x82" "b"},
        {"sequence cut by a plain byte", "\xE2" "A", "?A"},
        {"overlong form", "\xC1\x81", "?"},
        {"not in the code page", "\u20AC!", "?!"},
        {"invalid lead byte", "\xFFx", "?x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One decoder serves the whole string, because the bytes of an unfinished character must
        // be remembered between Feed calls.
        Utf8Decoder decoder;
        std::string out;
        for (char ch : c.in) decoder.Feed(static_cast<uint8_t>(ch), out);  // one byte per read
        EXPECT_EQ(out, c.out);
    }
}

}  // namespace
}  // namespace hostpc
