/*
 * Translates text between code page 437 bytes and UTF-8. Bytes of 0x80 and above go out through a
 * table lookup and the UTF-8 encoder, and the way back searches the same constant tables for the
 * code point. Two decoders feed that search: the whole-string one gives up at the first bad or
 * unmappable character, while the streaming one keeps a half-read character in its object between
 * calls and writes a substitute instead. Each stream therefore needs its own decoder object.
 */
#include "platform/host/cp437.h"

namespace hostpc {
namespace {

// Glyphs of the control range 0x00-0x1F.
constexpr char16_t kLowGlyphs[32] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
constexpr char16_t kHouseGlyph = 0x2302;  // byte 0x7F

// Glyphs of 0x80-0xFF.
constexpr char16_t kHighGlyphs[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

// The tests run from high to low, so the final lookup sees only bytes below 0x20 and stays inside
// its 32 entries. Byte 0x9B reads high entry 0x1B, which is U+00A2.
char32_t Cp437Glyph(uint8_t byte) {
    if (byte >= 0x80) return kHighGlyphs[byte - 0x80];
    if (byte == 0x7F) return kHouseGlyph;
    if (byte >= 0x20) return byte;
    return kLowGlyphs[byte];
}

// The ranges give one to four bytes, six payload bits in each continuation byte: U+2592 becomes E2
// 96 92. Surrogates and values above 0x10FFFF are not checked here, so the caller must pass a
// valid code point.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string Cp437ToUtf8(const std::string& bytes) {
    std::string out;
    // Only an estimate: line-drawing glyphs take three bytes each, and the string grows if needed.
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        if (b < 0x80) out += static_cast<char>(b);
        else AppendUtf8(out, Cp437Glyph(b));
    }
    return out;
}

// Not an exact inverse of Cp437ToUtf8: U+263A gives byte 0x01, which that function leaves as a
// plain control byte.
std::optional<uint8_t> Cp437FromCodePoint(char32_t cp) {
    if (cp < 0x80) return static_cast<uint8_t>(cp);
    for (int i = 0; i < 128; ++i)
        if (kHighGlyphs[i] == cp) return static_cast<uint8_t>(0x80 + i);
    // Starts at 1 because entry 0 is zero, a value the ASCII test has already returned.
    for (int i = 1; i < 32; ++i)
        if (kLowGlyphs[i] == cp) return static_cast<uint8_t>(i);
    if (cp == kHouseGlyph) return uint8_t{0x7F};
    return std::nullopt;
}

// Output appears only when a character completes: C3 stores 3 and waits, then A9 makes 0xE9,
// written as byte 0x82. If input stops midway, nothing is written for the partial character until
// another byte comes.
void Utf8Decoder::Feed(uint8_t byte, std::string& out) {
    if (pending_ > 0) {
        if ((byte & 0xC0) == 0x80) {
            codePoint_ = (codePoint_ << 6) | (byte & 0x3F);
            if (--pending_ == 0) {
                // Range checks wait for the last byte, so a complete but invalid sequence such as
                // C0 80 yields one substitute, not two.
                bool valid = codePoint_ >= minimum_ && codePoint_ <= 0x10FFFF &&
                             !(codePoint_ >= 0xD800 && codePoint_ <= 0xDFFF);
                auto mapped = valid ? Cp437FromCodePoint(codePoint_) : std::nullopt;
                out += static_cast<char>(mapped ? *mapped : substitute_);
            }
            return;
        }
        // A sequence cut short: it counts as one bad character, and this
        // byte starts afresh.
        pending_ = 0;
        // No return here: C3 followed by 41 gives the substitute and then "A".
        out += substitute_;
    }
    if (byte < 0x80) {
        out += static_cast<char>(byte);
    } else if ((byte & 0xE0) == 0xC0) {
        codePoint_ = byte & 0x1F, pending_ = 1, minimum_ = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
        codePoint_ = byte & 0x0F, pending_ = 2, minimum_ = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
        codePoint_ = byte & 0x07, pending_ = 3, minimum_ = 0x10000;
    } else {
        out += substitute_;  // a stray continuation byte or an invalid lead byte
    }
}

// Empty text gives an empty string, which differs from the empty optional that means failure.
std::optional<std::string> Utf8ToCp437(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0) return std::nullopt;
        char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k <= extra; ++k) {
            // Must precede the read below; text ending inside a character fails as a whole.
            if (i + k >= text.size()) return std::nullopt;
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr char32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
        // Indexed by the continuation count: E0 80 AF decodes to 0x2F, below the 0x800 needed for
        // three bytes, and is refused.
        if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        auto mapped = Cp437FromCodePoint(cp);
        if (!mapped) return std::nullopt;
        out += static_cast<char>(*mapped);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

}  // namespace hostpc
