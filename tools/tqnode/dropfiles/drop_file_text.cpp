#include "tools/tqnode/dropfiles/drop_file_text.h"

#include <cctype>
#include <climits>
#include <cstdio>

#include "platform/host/cp437.h"

namespace tqnode {
namespace {

constexpr char kDosEndOfFile = 0x1A;

std::string Trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Valid UTF-8 with at least one character beyond ASCII: a name a Unix host
// wrote in UTF-8 rather than in code page 437 (whose letters beyond ASCII
// alone never make valid UTF-8 sequences in a name).
bool LooksLikeUtf8(const std::string& text) {
    bool beyondAscii = false;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || (length == 2 && c < 0xC2) || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        if (length > 1) beyondAscii = true;
        i += length;
    }
    return beyondAscii;
}

// Digits only, at least `least` and at most `most` of them, from `at`; the
// value and where it ended.
bool Digits(const std::string& text, size_t& at, size_t least, size_t most, int& value) {
    size_t start = at;
    value = 0;
    while (at < text.size() && at - start < most && std::isdigit(static_cast<unsigned char>(text[at])))
        value = value * 10 + (text[at++] - '0');
    return at - start >= least;
}

std::string TwoDigits(int value) {
    char out[4];
    std::snprintf(out, sizeof out, "%02d", (value % 100 + 100) % 100);
    return out;
}

}  // namespace

DropFileText::DropFileText(std::string content, std::string fileName)
    : content_(std::move(content)), fileName_(std::move(fileName)) {
    size_t end = content_.find(kDosEndOfFile);
    if (end == std::string::npos) end = content_.size();
    // A file with any LF ends its lines with LF (a CR before it, or several,
    // belong to the ending); one without ends them with CR.
    const char ending = content_.find('\n') < end ? '\n' : '\r';
    size_t start = 0;
    while (start < end) {
        size_t stop = content_.find(ending, start);
        if (stop == std::string::npos || stop > end) stop = end;
        size_t textEnd = stop;
        if (ending == '\n')
            while (textEnd > start && content_[textEnd - 1] == '\r') --textEnd;
        spans_.emplace_back(start, textEnd - start);
        start = stop + 1;
    }
    while (!spans_.empty() && Trimmed(content_.substr(spans_.back().first, spans_.back().second)).empty())
        spans_.pop_back();
}

std::string DropFileText::Raw(int number) const {
    if (number < 1 || number > LineCount()) return {};
    const auto& span = spans_[static_cast<size_t>(number - 1)];
    return content_.substr(span.first, span.second);
}

std::string DropFileText::Line(int number) const { return Trimmed(Raw(number)); }

std::string DropFileText::Where(int number, const char* what) const {
    return fileName_ + " line " + std::to_string(number) + " (" + what + ")";
}

std::string DropFileText::Quoted(int number) const {
    std::string line = Line(number);
    std::string shown = Quote(line);
    if (!secret_) return shown;
    // A host that left out or added a line before the secret one moves it
    // onto its neighbours: their text is not shown either. Nor is a line
    // whose text, as shown, would show the secret one's as it would be
    // shown (the same text, or that text in quotes within it): whoever
    // reads the message could not tell it from the secret quoted.
    const std::string secret = Line(secret_);
    if ((number >= secret_ - 2 && number <= secret_ + 2) ||
        (!secret.empty() && shown.find(Quote(secret)) != std::string::npos))
        return "its text (not shown: it may be the password of line " + std::to_string(secret_) + ")";
    return shown;
}

std::string DropFileText::Quote(const std::string& line) {
    std::string shown;
    for (unsigned char c : line) {
        if (c < 0x20 || c == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            shown += hex;
        } else {
            shown += static_cast<char>(c);
        }
    }
    if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
    return "\"" + hostpc::Cp437ToUtf8(shown) + "\"";
}

std::string DropFileText::WithLines(const std::map<int, std::string>& lines) const {
    std::string out;
    size_t at = 0;
    for (const auto& [number, text] : lines) {
        if (number < 1 || number > LineCount()) continue;
        const auto& span = spans_[static_cast<size_t>(number - 1)];
        out.append(content_, at, span.first - at);
        out += text;
        at = span.first + span.second;
    }
    out.append(content_, at, std::string::npos);
    return out;
}

namespace lines {

std::optional<int64_t> Number(const DropFileText& text, int line, const char* what, std::string& problem) {
    std::string value = text.Line(line);
    size_t at = 0;
    bool negative = false;
    if (at < value.size() && (value[at] == '-' || value[at] == '+')) negative = value[at++] == '-';
    if (at == value.size()) {
        problem = text.Where(line, what) + ": " + (value.empty() ? "is empty" : text.Quoted(line) + " is not a number") +
                  "; a whole number belongs there";
        return std::nullopt;
    }
    int64_t number = 0;
    for (; at < value.size(); ++at) {
        if (!std::isdigit(static_cast<unsigned char>(value[at]))) {
            problem = text.Where(line, what) + ": " + text.Quoted(line) + " is not a whole number";
            return std::nullopt;
        }
        int digit = value[at] - '0';
        number = number > (INT64_MAX - digit) / 10 ? INT64_MAX : number * 10 + digit;
    }
    return negative ? -number : number;
}

std::optional<std::string> Date(const DropFileText& text, int line, const char* what, std::string& problem) {
    std::string value = text.Line(line);
    size_t at = 0;
    int month = 0, day = 0, year = 0;
    bool ok = Digits(value, at, 1, 2, month) && at < value.size() && (value[at] == '-' || value[at] == '/' || value[at] == '.');
    char separator = ok ? value[at++] : 0;
    ok = ok && Digits(value, at, 1, 2, day) && at < value.size() && value[at++] == separator;
    size_t yearStart = at;
    ok = ok && Digits(value, at, 2, 4, year) && at == value.size() && at - yearStart != 3;
    if (!ok || month < 1 || month > 12 || day < 1 || day > 31) {
        problem = text.Where(line, what) + ": " + text.Quoted(line) + " is not a date (MM-DD-YY or MM-DD-YYYY)";
        return std::nullopt;
    }
    return TwoDigits(month) + "-" + TwoDigits(day) + "-" + TwoDigits(year);
}

std::optional<std::string> Time(const DropFileText& text, int line, const char* what, std::string& problem) {
    std::string value = text.Line(line);
    size_t at = 0;
    int hours = 0, minutes = 0, seconds = 0;
    bool ok = Digits(value, at, 1, 2, hours) && at < value.size() && value[at++] == ':' &&
              Digits(value, at, 2, 2, minutes);
    if (ok && at < value.size()) ok = value[at++] == ':' && Digits(value, at, 2, 2, seconds) && at == value.size();
    if (!ok || hours > 23 || minutes > 59 || seconds > 59) {
        problem = text.Where(line, what) + ": " + text.Quoted(line) + " is not a time of day (HH:MM)";
        return std::nullopt;
    }
    return TwoDigits(hours) + ":" + TwoDigits(minutes);
}

std::string Name(const DropFileText& text, int line, size_t room) {
    auto withoutControls = [](const std::string& bytes) {
        std::string out;
        for (unsigned char c : bytes)
            if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
        return out;
    };
    std::string value = withoutControls(text.Line(line));
    std::string out;
    if (LooksLikeUtf8(value)) {
        hostpc::Utf8Decoder decoder;
        for (char c : value) decoder.Feed(static_cast<uint8_t>(c), out);
        out = withoutControls(out);  // a smiley's glyph is a control byte in code page 437
    } else {
        out = value;
    }
    out = Trimmed(out);  // again: a control byte taken out may leave a blank at an end
    if (out.size() > room) out = Trimmed(out.substr(0, room));
    return out;
}

std::optional<bool> YesNo(const DropFileText& text, int line, const char* what, std::string& problem) {
    std::string value = Lower(text.Line(line));
    for (const char* yes : {"y", "yes", "1", "true", "on"})
        if (value == yes) return true;
    for (const char* no : {"n", "no", "0", "false", "off"})
        if (value == no) return false;
    problem = text.Where(line, what) + ": " + text.Quoted(line) + " is neither Y nor N";
    return std::nullopt;
}

std::optional<int> ComPort(const DropFileText& text, int line, const char* what, std::string& problem) {
    std::string value = Lower(text.Line(line));
    size_t at = 3;
    int port = 0;
    bool ok = value.rfind("com", 0) == 0 && Digits(value, at, 1, 3, port) &&
              (at == value.size() || (at + 1 == value.size() && value[at] == ':')) && port <= 255;
    if (!ok) {
        problem = text.Where(line, what) + ": " + text.Quoted(line) + " is not a COM port (COM0 to COM255)";
        return std::nullopt;
    }
    return port;
}

}  // namespace lines

}  // namespace tqnode
