/*
 * Turns decimal text into a long within the given bounds, leaving `value` untouched when it
 * refuses.
 */
#include "tools/tqnode/base/numbers.h"

namespace tqnode {

bool ParseWholeNumber(const std::string& text, long minimum, long maximum, long& value) {
    size_t digitsFrom = !text.empty() && text[0] == '-' && minimum < 0 ? 1 : 0;
    // Twelve digits at most fit a long long, so std::stoll below cannot throw.
    if (text.size() == digitsFrom || text.size() - digitsFrom > 12) return false;
    if (text.find_first_not_of("0123456789", digitsFrom) != std::string::npos) return false;
    long long parsed = std::stoll(text);
    if (parsed < minimum || parsed > maximum) return false;
    value = static_cast<long>(parsed);
    return true;
}

}  // namespace tqnode
