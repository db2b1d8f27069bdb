// Wiping memory that may have held a password: the bytes are cleared in a
// way the compiler may not leave out, before the memory is given back or
// used for something else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tqnode {

void WipeBytes(void* data, size_t size);

// Wipes a string's bytes and leaves it empty (its room stays reserved).
void Wipe(std::string& text);

// Erases the first `count` bytes of `text` and wipes the room the rest
// moved out of, which std::string::erase leaves holding the old tail.
void EraseWiping(std::string& text, size_t count);

// Appends `more` to `text`; when `text` must grow, its old room is wiped
// before it is given back, so that no copy of what it held stays behind.
void AppendWiping(std::string& text, std::string_view more);

}  // namespace tqnode
