// Numbers typed by the sysop or read from a file.
#pragma once

#include <string>

namespace tqnode {

// Whether a text is a whole decimal number from minimum to maximum (a sign
// only when minimum is negative); the value in `value`.
bool ParseWholeNumber(const std::string& text, long minimum, long maximum, long& value);

}  // namespace tqnode
