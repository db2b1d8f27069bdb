// The text handling of the DOS runtime that needs no machine: splitting the
// PSP's command tail into arguments and looking a name up in the
// environment block.
#pragma once

#include <cstdint>

namespace dosrt {

// The command tail as DOS leaves it at PSP:80h: a length byte, then up to
// 127 characters, normally ended by CR. Arguments are runs of characters
// other than blank, tab and CR; the tail ends at its length or its first CR,
// whichever comes first.
class CommandLine {
public:
    static constexpr uint8_t kMaxArguments = 64;

    void Parse(const uint8_t* tail, uint8_t length) {
        count_ = 0;
        if (length > 127) length = 127;
        uint8_t used = 0;
        bool inArgument = false;
        for (uint8_t i = 0; i < length; ++i) {
            uint8_t ch = tail[i];
            if (ch == '\r') break;
            if (ch == ' ' || ch == '\t') {
                if (inArgument) text_[used++] = 0;
                inArgument = false;
                continue;
            }
            if (!inArgument) {
                if (count_ == kMaxArguments) break;
                starts_[count_++] = used;
                inArgument = true;
            }
            text_[used++] = static_cast<char>(ch);
        }
        text_[used] = 0;
    }

    uint8_t Count() const { return count_; }

    // index 1..Count(); copies ASCIIZ cut to capacity (which counts the
    // zero); an index out of range gives the empty text.
    void Get(uint8_t index, char* value, uint16_t capacity) const {
        if (capacity == 0) return;
        value[0] = 0;
        if (index < 1 || index > count_) return;
        const char* from = text_ + starts_[index - 1];
        uint16_t i = 0;
        for (; from[i] != 0 && i + 1 < capacity; ++i) value[i] = from[i];
        value[i] = 0;
    }

private:
    char text_[129] = {};
    uint8_t starts_[kMaxArguments] = {};
    uint8_t count_ = 0;
};

// Looks `name` up in an environment block of "NAME=value" ASCIIZ strings
// ended by an empty string; read(offset) gives the block's byte at offset,
// and no byte at or past `limit` is read. Names match without regard to
// case, since SET stores them in capitals. Copies the value ASCIIZ cut to
// capacity (which counts the zero); false when the name is not there.
template <typename Reader>
bool FindEnvironmentValue(Reader read, uint16_t limit, const char* name, char* value, uint16_t capacity) {
    auto upper = [](uint8_t ch) -> uint8_t { return (ch >= 'a' && ch <= 'z') ? static_cast<uint8_t>(ch - 32) : ch; };
    if (name == nullptr || name[0] == 0) return false;
    uint16_t at = 0;
    while (at < limit && read(at) != 0) {
        uint16_t entry = at;
        uint16_t i = 0;
        while (name[i] != 0 && entry + i < limit &&
               upper(read(entry + i)) == upper(static_cast<uint8_t>(name[i])))
            ++i;
        bool match = name[i] == 0 && entry + i < limit && read(entry + i) == '=';
        if (match) {
            uint16_t from = entry + i + 1;
            uint16_t n = 0;
            if (capacity > 0) {
                while (from + n < limit && read(from + n) != 0 && n + 1 < capacity) {
                    value[n] = static_cast<char>(read(from + n));
                    ++n;
                }
                value[n] = 0;
            }
            return true;
        }
        while (at < limit && read(at) != 0) ++at;  // to this entry's zero
        ++at;                                      // past it
    }
    return false;
}

}  // namespace dosrt
