// What a fuzz target checks beyond "no crash". A property that does not hold
// prints what was expected and aborts, so libFuzzer keeps the input as a
// crash artifact and names the target's check in its report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void Fail(const std::string& what) {
    std::fprintf(stderr, "\nproperty violated: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzz

// A property that must hold; the message (any expression giving a string) is
// made only when it does not, so a check in a hot loop costs only its test.
#define FUZZ_REQUIRE(holds, what)         \
    do {                                  \
        if (!(holds)) ::fuzz::Fail(what); \
    } while (0)

namespace fuzz {

// Printable form of bytes for a failure message (C escapes, at most `most`).
inline std::string Shown(std::string_view bytes, size_t most = 120) {
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < most; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    if (bytes.size() > most) out += "...";
    return out;
}

// Reads the fuzzer's input front to back; past the end every read gives 0,
// so a short input still makes a whole case.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    size_t Left() const { return Empty() ? 0 : size_ - at_; }
    uint8_t Byte() { return Empty() ? 0 : data_[at_++]; }
    // The next `count` bytes (fewer at the end).
    std::string_view Bytes(size_t count) {
        size_t n = count < Left() ? count : Left();
        std::string_view out(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return out;
    }
    std::string_view Rest() { return Bytes(Left()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace fuzz
