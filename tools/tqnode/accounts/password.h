// Passwords: only ever kept as an Argon2id hash string from libsodium
// (crypto_pwhash_str: a random salt and the cost in the string itself) and
// checked with libsodium's own verify. A password in memory is a Secret,
// which wipes its bytes when it goes; what handles one on the way (the
// caller's wire, the dialogue, the conversions here) copies it nowhere
// else, or wipes the copy.
//
// A password is text as the sysop's terminal gives it (UTF-8); what a caller
// types (code page 437) is turned into the same text first, so both sides
// hash the same bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "tools/tqnode/base/wipe.h"

namespace tqnode {

constexpr size_t kMinPasswordCharacters = 8;
constexpr size_t kMaxPasswordCharacters = 128;  // what a caller types beyond it is not taken

// The cost of every new hash: libsodium's level for logins (two passes over
// 64 MiB). Stored hashes keep the cost they were made with.
constexpr unsigned long long kPasswordOpsLimit = 2;
constexpr size_t kPasswordMemLimit = 64u << 20;

// A password's bytes, in a room reserved up front so that they are never
// copied into memory left behind, and wiped when the Secret goes.
class Secret {
public:
    Secret() { text_.reserve(kRoom); }
    explicit Secret(const std::string& text) : Secret() { Assign(text); }
    ~Secret() { Clear(); }
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    void Assign(const std::string& text);
    // Room for the longest password in UTF-8 (3 bytes a character at most
    // for what code page 437 has) and a byte more, to tell it is too long.
    static constexpr size_t kRoom = kMaxPasswordCharacters * 3 + 2;

    // Adds a byte unless the room is full; false when it is.
    bool Append(char c);
    void PopBack();
    void Clear();

    bool Empty() const { return text_.empty(); }
    size_t Size() const { return text_.size(); }
    const std::string& Text() const { return text_; }
    bool operator==(const Secret& other) const;

private:
    std::string text_;
};

// libsodium's start-up; false when it cannot run here.
bool PasswordsReady();

// A new hash at the cost above, or none when libsodium fails (out of memory).
std::optional<std::string> HashPassword(const Secret& password);

// Whether `password` is the one `hash` was made from.
bool VerifyPassword(const std::string& hash, const Secret& password);

// Why `password` cannot be a new password (empty: it can): 8 to 128
// characters, none of them a control character, all of them characters a
// caller's terminal can type (code page 437).
std::string NewPasswordProblem(const Secret& password);

// A caller's typing (code page 437) as password text.
Secret PasswordFromCp437(const Secret& typed);

}  // namespace tqnode
