#include "tools/tqnode/accounts/password.h"

#include <sodium.h>

#include "platform/host/cp437.h"

namespace tqnode {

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
    return text_.size() == other.text_.size() &&
           (text_.empty() || sodium_memcmp(text_.data(), other.text_.data(), text_.size()) == 0);
}

void Wipe(std::string& text) {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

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

std::string NewPasswordProblem(const Secret& password) {
    auto cp437 = hostpc::Utf8ToCp437(password.Text());
    if (!cp437) return "a password holds only characters a caller's terminal can type (code page 437)";
    size_t characters = cp437->size();
    bool control = false;
    for (unsigned char c : *cp437) control = control || c < 0x20 || c == 0x7F;
    sodium_memzero(cp437->data(), cp437->size());
    if (control) return "a password holds no control characters";
    if (characters < kMinPasswordCharacters || characters > kMaxPasswordCharacters)
        return "a password has 8 to 128 characters";
    return "";
}

Secret PasswordFromCp437(const Secret& typed) {
    std::string utf8 = hostpc::Cp437ToUtf8(typed.Text());
    Secret password(utf8);
    Wipe(utf8);
    return password;
}

}  // namespace tqnode
