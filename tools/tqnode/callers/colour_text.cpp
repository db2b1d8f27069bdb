#include "tools/tqnode/callers/colour_text.h"

#include <cerrno>
#include <cstring>

#include "kit/output/colour_sequences.h"
#include "platform/host/cp437.h"
#include "tools/tqnode/base/files.h"

namespace tqnode {
namespace {

constexpr char kPauseMark = 1;

// Whether the bytes are UTF-8 throughout (no stray byte of 0x80 or above).
bool IsUtf8(const std::string& bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        unsigned char lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int more = (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : -1;
        if (more < 0 || lead == 0xC0 || lead == 0xC1) return false;
        for (int k = 1; k <= more; ++k)
            if (i + k >= bytes.size() || (static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
        i += static_cast<size_t>(more) + 1;
    }
    return true;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

class Walk {
public:
    // One line, without its end: walked with its CR LF, as the door's
    // PutColourLine walks it (a code at the end of the line takes the CR
    // and LF as its digits), the two cut at 255 characters as there.
    void Line(std::string_view line) {
        std::string joined = std::string(line) + "\r\n";
        if (joined.size() > 255) joined.resize(255);
        std::string_view text = joined;
        size_t p = 0;
        while (p < text.size()) {
            char c = text[p];
            if (c == '@' && p + 1 < text.size()) {
                if (Upper(text[p + 1]) == 'X') {
                    if (p + 3 < text.size()) Code(text[p + 2], text[p + 3]);
                    p += 3;  // a code cut short by the end of the text is dropped whole
                } else {
                    p = Token(text, p);
                }
            } else if (c != kPauseMark) {
                out += c;
            }
            ++p;
        }
    }

    std::string out;
    bool coloured = false;

private:
    void Code(char b, char f) {
        coloured = true;
        if ((lastBackground_ == 0 || lastBackground_ != b) && b >= '0' && b <= '7') {
            lastBackground_ = b;
            out += '\x1b';
            out += colour_sequences::kBackground[b - '0'];
        }
        int value = f >= '0' && f <= '9' ? f - '0' : f >= 'A' && f <= 'F' ? f - 'A' + 10 : 16;
        if (value > 15) return;
        if (value >= 10) lastBackground_ = ' ';  // a bright foreground's reset: the background goes again
        out += '\x1b';
        out += colour_sequences::kForeground[value];
    }

    // A token from the "@" at p: to the next "@" or blank, or the end,
    // upper-cased; cut at its first colon when it holds ":A" or ":B";
    // "@CLS@" clears the screen. Returns the position of its last character.
    size_t Token(std::string_view text, size_t p) {
        std::string token = "@";
        do {
            ++p;
            token += Upper(text[p]);
        } while (token.back() != '@' && token.back() != ' ' && p + 1 < text.size());
        if (token.find(":A") != std::string::npos || token.find(":B") != std::string::npos)
            token = token.substr(0, token.find(':')) + "@";
        if (token == "@CLS@") out += "\x1b[2J";
        else out += token;
        return p;
    }

    char lastBackground_ = 0;  // 0: none sent yet
};

}  // namespace

std::string ColourTextForCaller(std::string_view cp437) {
    Walk walk;
    size_t at = 0;
    while (at < cp437.size()) {
        size_t end = cp437.find('\n', at);
        std::string_view line = cp437.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        walk.Line(line);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    if (walk.coloured) walk.out += "\x1b[0m";
    return walk.out;
}

bool ReadCallerText(const std::string& path, std::string& cp437, bool& missing, std::string& error) {
    missing = false;
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) {
        if (errno == ENOENT) {
            missing = true;
            return false;
        }
        error = "cannot read " + path + ": " + (errno == EINVAL ? "not a regular file" : std::strerror(errno));
        return false;
    }
    if (bytes.size() > kMostCallerText) {  // whole lines only, so no character is cut in two
        size_t lastLine = bytes.rfind('\n', kMostCallerText - 1);
        bytes.resize(lastLine == std::string::npos ? kMostCallerText : lastLine + 1);
    }
    if (IsUtf8(bytes)) {
        hostpc::Utf8Decoder decoder;
        cp437.clear();
        for (unsigned char b : bytes) decoder.Feed(b, cp437);
    } else {
        cp437 = bytes;
    }
    return true;
}

}  // namespace tqnode
