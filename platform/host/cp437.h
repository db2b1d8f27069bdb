// Code page 437 and UTF-8: the texts of the BBS's records and the bytes the
// door sends are CP437; the sysop's shell and modern terminals speak UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hostpc {

// The Unicode code point a CP437 byte shows as on a PC screen. Bytes 0x00 to
// 0x1F and 0x7F give their glyphs (smiley, hearts, house...).
char32_t Cp437Glyph(uint8_t byte);

// UTF-8 for one code point (appended to out).
void AppendUtf8(std::string& out, char32_t codePoint);

// CP437 bytes as UTF-8 text. Control bytes (0x00-0x1F, 0x7F) stay as they
// are, so ESC sequences, CR, LF, BEL and BS keep working on a terminal.
std::string Cp437ToUtf8(const std::string& bytes);

// The CP437 byte for a code point: ASCII as is, the glyphs of 0x80-0xFF,
// and the glyphs of the control range back to their bytes. Nothing when the
// character has no place in the code page.
std::optional<uint8_t> Cp437FromCodePoint(char32_t codePoint);

// A whole UTF-8 text as CP437 bytes; nothing when the text is not valid
// UTF-8 or holds a character outside the code page.
std::optional<std::string> Utf8ToCp437(const std::string& text);

// Streaming UTF-8 to CP437 for a caller's keystrokes: a character may be
// split across reads. Invalid sequences and characters outside the code page
// become the substitute byte ('?' unless set otherwise).
class Utf8Decoder {
public:
    void SetSubstitute(char substitute) { substitute_ = substitute; }

    // Feeds one byte; appends the finished CP437 byte, if any, to out.
    void Feed(uint8_t byte, std::string& out);

private:
    char32_t codePoint_ = 0;  // bits gathered so far
    uint8_t pending_ = 0;     // continuation bytes still expected
    char32_t minimum_ = 0;    // smallest code point the lead byte allows (no overlong forms)
    char substitute_ = '?';
};

}  // namespace hostpc
