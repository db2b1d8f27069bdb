// DOOR32.SYS, the drop file other BBSes write for a door: reading it, and
// the drop file record the door gets from it.
#include "tools/tqnode/dropfiles/door32_sys.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/tqnode/base/files.h"
#include "tools/tqnode/dropfiles/default_records.h"

namespace tqnode {
namespace {

constexpr int kDoor32Lines = 11;

std::optional<long long> WholeNumber(const std::string& text) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (size_t k = i; k < text.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(text[k]))) return std::nullopt;
    return std::stoll(text);
}

std::string Trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Control bytes have no place in a name.
std::string PrintableOnly(const std::string& text) {
    std::string out;
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
    return out;
}

std::string Lower(const std::string& text) {
    std::string out;
    for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<std::string> FindInDirectory(const std::string& dir, const std::string& name) {
    DIR* d = opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> found;
    std::string wanted = Lower(name);
    while (dirent* e = readdir(d)) {
        if (Lower(e->d_name) == wanted) {
            std::string path = (dir == "/" ? "" : dir) + "/" + e->d_name;
            struct stat st {};
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                found = path;
                break;
            }
        }
    }
    closedir(d);
    return found;
}

}  // namespace

std::optional<Door32> ParseDoor32(const std::string& content, std::string& error) {
    std::vector<std::string> lines;
    std::string current;
    for (char c : content) {
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
        } else if (c != '\r') {
            current += c;
        }
    }
    if (!current.empty()) lines.push_back(current);
    if (lines.size() < kDoor32Lines) {
        error = "door32.sys has " + std::to_string(lines.size()) + " lines; it needs 11";
        return std::nullopt;
    }
    for (std::string& l : lines) l = Trimmed(l);
    struct NumberLine {
        int line;  // 1-based
        const char* what;
        long long minimum, maximum;
        int Door32::*field;
    };
    const NumberLine numbers[] = {
        {1, "comm type", 0, 2, &Door32::commType},
        {2, "line handle", -1, 1 << 20, &Door32::handle},
        {3, "baud rate", 0, 1LL << 30, &Door32::baud},
        {8, "security level", 0, 1LL << 30, &Door32::securityLevel},
        {9, "minutes left", -(1LL << 20), 1LL << 20, &Door32::minutesLeft},
        {10, "emulation", 0, 4, &Door32::emulation},
        {11, "node number", 1, 255, &Door32::node},
    };
    Door32 d;
    for (const NumberLine& n : numbers) {
        auto value = WholeNumber(lines[n.line - 1]);
        if (!value || *value < n.minimum || *value > n.maximum) {
            error = "door32.sys line " + std::to_string(n.line) + " (" + n.what + ") must be a whole number from " +
                    std::to_string(n.minimum) + " to " + std::to_string(n.maximum) + ", got \"" + lines[n.line - 1] +
                    "\"";
            return std::nullopt;
        }
        d.*n.field = static_cast<int>(*value);
    }
    if (d.commType != 0 && d.handle < 0) {
        error = "door32.sys line 2: a serial or telnet caller needs the line's handle";
        return std::nullopt;
    }
    if (d.securityLevel > 255) d.securityLevel = 255;  // the drop file holds one byte
    d.bbsName = lines[3];
    // Trimmed again: a control byte taken out may leave a blank at an end.
    d.realName = Trimmed(PrintableOnly(lines[5]));
    d.alias = Trimmed(PrintableOnly(lines[6]));
    return d;
}

std::optional<std::string> FindDoor32File(const std::string& given) {
    struct stat st {};
    if (stat(given.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return FindInDirectory(given, "door32.sys");
        if (S_ISREG(st.st_mode)) return given;
    }
    size_t slash = given.find_last_of('/');
    return FindInDirectory(DirectoryOf(given), given.substr(slash == std::string::npos ? 0 : slash + 1));
}

std::string Door32CallerName(const Door32& d) {
    std::string name = d.alias.empty() ? d.realName : d.alias;
    if (name.size() > DoorInfo::kUserNameRoom - 1) name.resize(DoorInfo::kUserNameRoom - 1);
    return name;
}

DoorInfo Door32DropFile(const Door32& d) {
    DoorInfo record;  // every byte zero: no ratio, no conference access, no counts, no flags
    record.setUserName(ToText(Door32CallerName(d)));
    record.setRatioType(kRatioDisabled);
    record.setSecurityLevel(static_cast<uint8_t>(d.securityLevel));
    record.setTimeLeftSecs(d.minutesLeft * 60);
    record.setGraphics(ToText(d.emulation == 0 ? "ASC" : "ANS"));
    record.localMode() = d.commType == 0 ? 1 : 0;
    record.setBaudRate(d.baud > 0 ? d.baud : 38400);
    record.statusBarOn() = 1;  // the sysop's own bar: the caller never sees it
    return record;
}

}  // namespace tqnode
