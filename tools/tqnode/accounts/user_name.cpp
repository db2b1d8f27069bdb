#include "tools/tqnode/accounts/user_name.h"

#include "platform/host/cp437.h"

namespace tqnode {
namespace {

// The capitals of code page 437 beyond A-Z and their small letters.
struct CasePair {
    char32_t capital, small;
};
constexpr CasePair kCasePairs[] = {
    {U'\u00C4', U'\u00E4'},  // Ä ä
    {U'\u00C5', U'\u00E5'},  // Å å
    {U'\u00C6', U'\u00E6'},  // Æ æ
    {U'\u00C7', U'\u00E7'},  // Ç ç
    {U'\u00C9', U'\u00E9'},  // É é
    {U'\u00D1', U'\u00F1'},  // Ñ ñ
    {U'\u00D6', U'\u00F6'},  // Ö ö
    {U'\u00DC', U'\u00FC'},  // Ü ü
    {U'\u0393', U'\u03B3'},  // Γ γ
    {U'\u0398', U'\u03B8'},  // Θ θ
    {U'\u03A3', U'\u03C3'},  // Σ σ
    {U'\u03A6', U'\u03C6'},  // Φ φ
    {U'\u03A9', U'\u03C9'},  // Ω ω
};

char32_t Small(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + (U'a' - U'A');
    for (const CasePair& p : kCasePairs)
        if (p.capital == c) return p.small;
    return c;
}

}  // namespace

std::string FoldUserName(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        unsigned char lead = static_cast<unsigned char>(utf8[i]);
        size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        bool whole = length > 0 && i + length <= utf8.size();
        for (size_t k = 1; whole && k < length; ++k) whole = (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
        if (!whole) {  // not UTF-8: the byte as it is
            out += utf8[i++];
            continue;
        }
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        hostpc::AppendUtf8(out, Small(c));
        i += length;
    }
    return out;
}

int CompareUserNames(const std::string& a, const std::string& b) { return FoldUserName(a).compare(FoldUserName(b)); }

}  // namespace tqnode
