/*
 * Holds password bytes in a room of fixed size, hashes and checks them with libsodium, and judges
 * whether a text may become a new password. Bytes typed in code page 437 go through
 * PasswordFromCp437 first, so that hashing and checking work on UTF-8; NewPasswordProblem walks
 * that UTF-8 where it lies. PasswordsReady has to succeed before a hash is made or checked.
 */
#include "tools/tqnode/accounts/password.h"

#include <sodium.h>

#include "platform/host/cp437.h"

namespace tqnode {

// Copies the bytes instead of moving the string, which could hand over its buffer: this way both
// Secrets keep their own reserved room, and the source ends wiped and empty.
Secret::Secret(Secret&& other) noexcept : Secret() {
    text_.assign(other.text_);
    other.Clear();
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        Clear();
        text_.assign(other.text_);
        other.Clear();
    }
    return *this;
}

void Secret::Assign(const std::string& text) {
    Clear();
    for (char c : text)
        if (!Append(c)) break;
}

bool Secret::Append(char c) {
    // At most kRoom - 1 bytes fit: with kRoom = 128 * 3 + 2 = 386, the 385th byte is taken and the
    // 386th refused. The string therefore stays within its reservation and does not reallocate,
    // which would leave an unwiped copy behind.
    if (text_.size() + 1 >= kRoom) return false;
    text_ += c;
    return true;
}

void Secret::PopBack() {
    if (text_.empty()) return;
    text_.back() = 0;
    text_.pop_back();
}

void Secret::Clear() {
    if (!text_.empty()) sodium_memzero(text_.data(), text_.size());
    text_.clear();
}

bool Secret::operator==(const Secret& other) const {
    // The lengths must match first, since sodium_memcmp reads the same count from both sides; its
    // time does not depend on where the bytes differ.
    return text_.size() == other.text_.size() &&
           (text_.empty() || sodium_memcmp(text_.data(), other.text_.data(), text_.size()) == 0);
}

// sodium_init gives 1 when it has run already, so a repeated call counts as ready too.
bool PasswordsReady() { return sodium_init() >= 0; }

std::optional<std::string> HashPassword(const Secret& password) {
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(hash, password.Text().data(), password.Size(), kPasswordOpsLimit, kPasswordMemLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        return std::nullopt;
    return std::string(hash);
}

bool VerifyPassword(const std::string& hash, const Secret& password) {
    if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.Text().data(), password.Size()) == 0;
}

namespace {

// Walks a password's UTF-8 as hostpc::Utf8ToCp437 reads it, without making
// the code page 437 copy: how many characters it has and whether one is a
// control character; false when it is not UTF-8 or has a character code
// page 437 lacks.
bool WalkPassword(const std::string& text, size_t& characters, bool& control) {
    characters = 0;
    control = false;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        // How many continuation bytes the lead byte announces; a stray continuation byte such as
        // 0x80 gives -1 and is refused.
        int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0 || i + static_cast<size_t>(extra) >= text.size()) return false;
        char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k <= extra; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr char32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, surrogates and values past Unicode's end. The bytes C1 81 decode
        // to 0x41, below the two-byte minimum of 0x80, so "A" cannot be spelled a second way.
        if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        auto mapped = hostpc::Cp437FromCodePoint(cp);
        if (!mapped) return false;
        control = control || *mapped < 0x20 || *mapped == 0x7F;
        ++characters;
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

}  // namespace

std::string NewPasswordProblem(const Secret& password) {
    size_t characters = 0;
    bool control = false;
    if (!WalkPassword(password.Text(), characters, control))
        return "a password holds only characters a caller's terminal can type (code page 437)";
    if (control) return "a password holds no control characters";
    // Counted in characters, not bytes: eight accented letters take 16 bytes and still count as 8.
    if (characters < kMinPasswordCharacters || characters > kMaxPasswordCharacters)
        return "a password has 8 to 128 characters";
    return "";
}

Secret PasswordFromCp437(const Secret& typed) {
    // Straight into the Secret's room: no string that grows on the way and
    // leaves its old copies behind.
    Secret password;
    for (char byte : typed.Text()) {
        auto code = static_cast<uint8_t>(byte);
        if (code < 0x80) {
            password.Append(byte);
            continue;
        }
        char32_t glyph = hostpc::Cp437Glyph(code);  // below U+10000: three bytes at most
        // Two bytes below U+0800, three from there on: typed 0x82 is U+00E9 and becomes C3 A9,
        // typed 0xC4 is U+2500 and becomes E2 94 80. The last byte is added below for both.
        if (glyph < 0x800) {
            password.Append(static_cast<char>(0xC0 | (glyph >> 6)));
        } else {
            password.Append(static_cast<char>(0xE0 | (glyph >> 12)));
            password.Append(static_cast<char>(0x80 | ((glyph >> 6) & 0x3F)));
        }
        password.Append(static_cast<char>(0x80 | (glyph & 0x3F)));
    }
    return password;
}

}  // namespace tqnode
