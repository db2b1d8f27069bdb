/*
 * Formats times and quotes text for log lines.
 */
#include "tools/tqnode/base/log_text.h"

namespace tqnode {

std::string LocalTime(time_t t, const char* format) {
    struct tm parts {};
    localtime_r(&t, &parts);
    char buffer[64];
    strftime(buffer, sizeof buffer, format, &parts);
    return buffer;
}

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        // The backslash goes in first and the character follows below, so a"b becomes "a\"b".
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 whole.
        if (c == '"' || c == '\\') out += '\\';
        if (c < 0x20 || c == 0x7F) out += '?';
        else out += static_cast<char>(c);
    }
    return out + "\"";
}

}  // namespace tqnode
