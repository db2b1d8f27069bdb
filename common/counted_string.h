// A counted string: one length byte followed by a fixed room of characters
// (code page 437). Only as many characters as the length says are used, so
// the room behind them is never filled in: a text costs its length, not its
// room. Every text handed between operations is a Text, which holds up to 255.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

template <uint8_t Capacity>
struct CountedString {
    static constexpr uint8_t kCapacity = Capacity;

    uint8_t length = 0;
    uint8_t chars[Capacity];  // only the first `length` hold anything

    // Provided rather than defaulted, so that Text() does not zero the room
    // at run time. A static text is still constant-initialized (and so
    // zeroed before the program runs, with no start-up code): there the
    // room is filled while the compiler evaluates it.
    constexpr CountedString() {
        if (std::is_constant_evaluated())
            for (uint8_t& c : chars) c = 0;
    }

    // From a NUL-terminated literal or buffer, cut at the capacity.
    CountedString(const char* text) { Assign(text); }  // NOLINT: implicit on purpose, texts are written as literals

    template <uint8_t Other>
    CountedString(const CountedString<Other>& other) {  // NOLINT: widening and cutting copies
        Assign(other);
    }

    bool Empty() const { return length == 0; }
    uint8_t Length() const { return length; }

    // Positions are 1-based, as the texts of the system count them.
    uint8_t At(uint8_t position) const { return chars[position - 1]; }
    void SetAt(uint8_t position, uint8_t ch) { chars[position - 1] = ch; }
    uint8_t Last() const { return length ? chars[length - 1] : 0; }

    void Clear() { length = 0; }
    void Truncate(uint8_t newLength) {
        if (newLength < length) length = newLength;
    }

    void Assign(const char* text) {
        length = 0;
        Append(text);
    }
    template <uint8_t Other>
    void Assign(const CountedString<Other>& other) {
        length = 0;
        Append(other);
    }
    void AssignBytes(const uint8_t* bytes, uint16_t count) {
        length = 0;
        AppendBytes(bytes, count);
    }

    // Appending cuts the result at the capacity.
    void Append(uint8_t ch) {
        if (length < Capacity) chars[length++] = ch;
    }
    void Append(const char* text) {
        if (!text) return;
        while (*text) Append(static_cast<uint8_t>(*text++));
    }
    template <uint8_t Other>
    void Append(const CountedString<Other>& other) {
        AppendBytes(other.chars, other.length);
    }
    void AppendBytes(const uint8_t* bytes, uint16_t count) {
        for (uint16_t i = 0; i < count; ++i) Append(bytes[i]);
    }
    void AppendRepeated(uint8_t ch, uint16_t count) {
        for (uint16_t i = 0; i < count; ++i) Append(ch);
    }

    template <uint8_t Other>
    bool operator==(const CountedString<Other>& other) const {
        if (length != other.length) return false;
        for (uint8_t i = 0; i < length; ++i)
            if (chars[i] != other.chars[i]) return false;
        return true;
    }
    bool Equals(const char* text) const {
        uint8_t i = 0;
        for (; i < length; ++i, ++text)
            if (*text == 0 || static_cast<uint8_t>(*text) != chars[i]) return false;
        return *text == 0;
    }

    // ASCIIZ copy for the platform's file and environment calls; capacity
    // counts the terminating zero.
    void CopyToAsciiz(char* out, uint16_t capacity) const {
        if (capacity == 0) return;
        uint16_t n = length < capacity - 1 ? length : capacity - 1;
        for (uint16_t i = 0; i < n; ++i) out[i] = static_cast<char>(chars[i]);
        out[n] = 0;
    }
};

using Text = CountedString<255>;

// Text joined with CR LF, cut at 255 characters (a 254-character text keeps
// its CR and loses the LF).
inline Text WithCrLf(const Text& text) {
    Text joined = text;
    joined.Append(uint8_t{13});
    joined.Append(uint8_t{10});
    return joined;
}

// Reads a counted string field of a byte record. A length byte larger than
// the field's room is taken as the room: the text never runs into the next
// field.
inline Text ReadCountedField(const uint8_t* record, uint16_t offset, uint16_t room) {
    uint8_t length = record[offset];
    uint16_t usable = room > 0 ? room - 1 : 0;
    if (length > usable) length = static_cast<uint8_t>(usable);
    Text text;
    text.AssignBytes(record + offset + 1, length);
    return text;
}

// Whether a counted string field holds exactly `text`, judged by its length
// byte as stored: a length larger than the room is never a match, although
// ReadCountedField would show the room's characters.
inline bool CountedFieldIs(const uint8_t* record, uint16_t offset, uint16_t room, const char* text) {
    return record[offset] < room && ReadCountedField(record, offset, room).Equals(text);
}

// Writes a counted string field, cut to the room; bytes behind the text in
// the room are left as they were.
inline void WriteCountedField(uint8_t* record, uint16_t offset, uint16_t room, const Text& text) {
    uint16_t usable = room > 0 ? room - 1 : 0;
    uint8_t length = text.length > usable ? static_cast<uint8_t>(usable) : text.length;
    record[offset] = length;
    for (uint8_t i = 0; i < length; ++i) record[offset + 1 + i] = text.chars[i];
}
