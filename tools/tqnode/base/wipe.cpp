/*
 * Clears string bytes with explicit_bzero before their room is reused or freed; the append
 * reallocates by hand, so that the old buffer can still be wiped.
 */
#include "tools/tqnode/base/wipe.h"

#include <string.h>

#include <algorithm>

namespace tqnode {

void WipeBytes(void* data, size_t size) {
    if (data && size > 0) explicit_bzero(data, size);
}

void Wipe(std::string& text) {
    WipeBytes(text.data(), text.size());
    text.clear();
}

void EraseWiping(std::string& text, size_t count) {
    count = std::min(count, text.size());
    const size_t before = text.size();
    text.erase(0, count);
    // What moved down is still there, once, past the new end.
    WipeBytes(text.data() + text.size(), before - text.size());
}

void AppendWiping(std::string& text, std::string_view more) {
    if (text.size() + more.size() <= text.capacity()) {
        text += more;
        return;
    }
    std::string grown;
    // Reserved up front so that neither append below reallocates and leaves an unwiped copy. With
    // 10 bytes held, a capacity of 15 and 8 more to add, 30 are reserved.
    grown.reserve(std::max(text.size() + more.size(), 2 * text.capacity()));
    grown += text;
    grown += more;
    Wipe(text);
    text.swap(grown);
}

}  // namespace tqnode
