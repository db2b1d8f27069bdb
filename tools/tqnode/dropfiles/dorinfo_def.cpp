// DORINFOx.DEF, line by line as its public description has it.
#include "tools/tqnode/dropfiles/dorinfo_def.h"

#include <cctype>

namespace tqnode {
namespace {

// LastName holds the joined first and last name to this limit too.
constexpr size_t kNameChars = DoorInfo::kUserNameRoom - 1;

// The cast to unsigned char matters: name bytes above 0x7F may be negative as char, which toupper
// must not be given.
std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool ComPort(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
             std::string& problem) {
    auto port = lines::ComPort(text, line, what, problem);
    if (!port) return false;
    // COM0 stands for a caller at the host's own keyboard; HostCallRecord turns this kind into
    // local mode.
    call.line.kind = *port == 0 ? FileLine::Kind::Local : FileLine::Kind::Serial;
    call.line.comPort = *port;
    return true;
}

bool LineSettings(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
                  std::string& problem) {
    // "2400 BAUD,N,8,1"; a local caller's is "0 BAUD,N,8,1". Quirk: some
    // hosts write the rate alone.
    std::string value = text.Line(line);
    size_t digits = 0;
    while (digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits]))) ++digits;
    // At most 7 digits keeps stol within a 32-bit long, and at least one keeps it from throwing on
    // an empty string. "2400 BAUD,N,8,1" stops at the blank with 4 digits.
    if (digits == 0 || digits > 7) {
        problem = text.Where(line, what) + ": " + text.Quoted(line) + " does not begin with the baud rate";
        return false;
    }
    long baud = std::stol(value.substr(0, digits));
    // A rate of 0 or above 115200 is accepted but leaves call.baud as it was, so a local caller's
    // line is no error.
    if (baud > 0 && baud <= 115200) call.baud = static_cast<int>(baud);
    return true;
}

bool FirstName(const DropFileText& text, int line, const char*, const ReadSettings&, HostCall& call, std::string&) {
    call.name = lines::Name(text, line, kNameChars);
    return true;
}

bool LastName(const DropFileText& text, int line, const char*, const ReadSettings&, HostCall& call, std::string&) {
    // Quirk: a caller with one name gets an empty line here from some
    // hosts, "NLN" (no last name) from others.
    std::string last = lines::Name(text, line, kNameChars);
    if (last.empty() || Upper(last) == "NLN") return true;
    call.name = call.name.empty() ? last : call.name + " " + last;
    // Each part was cut to kNameChars on its own, so with the blank the two can reach twice that
    // plus one.
    if (call.name.size() > kNameChars) call.name.resize(kNameChars);
    return true;
}

// The setting is a threshold: at 2, a value of 1 means no ANSI; at 1, both 1 and 2 turn it on.
bool Graphics(const DropFileText& text, int line, const char* what, const ReadSettings& settings, HostCall& call,
              std::string& problem) {
    auto value = lines::Number(text, line, what, problem);
    if (!value) return false;
    // Quirk: hosts differ. Those after one early BBS write 2 for ANSI (1
    // being graphics characters without colour); the others write 1 (2 for
    // the kinds of terminal beyond it). --dorinfo-ansi says which.
    call.ansi = *value >= settings.dorinfoAnsi;
    return true;
}

const LineRule kDorinfoDef[] = {
    {1, "BBS name", false, rules::Ignored},
    {2, "sysop's first name", false, rules::Ignored},
    {3, "sysop's last name", false, rules::Ignored},
    {4, "COM port", true, ComPort},
    {5, "baud rate and line settings", false, LineSettings},
    {6, "reserved", false, rules::Ignored},
    {7, "caller's first name", false, FirstName},
    {8, "caller's last name", false, LastName},
    {9, "caller's location", false, rules::Location},
    {10, "graphics", false, Graphics},
    {11, "security level", false, rules::SecurityLevel},
    {12, "minutes left", true, rules::MinutesLeft},
    {13, "end mark (-1)", false, rules::Ignored},
};

}  // namespace

// No line here is a password, so the text stays const and nothing is marked secret, unlike in
// ReadDoorSys. If a rule fails, the partly filled call is dropped.
std::optional<HostCall> ReadDorinfoDef(const DropFileText& text, const ReadSettings& settings, std::string& error) {
    HostCall call;
    call.format = DropFileFormat::DorinfoDef;
    if (!ApplyRules(text, kDorinfoDef, settings, call, error)) return std::nullopt;
    return call;
}

int DorinfoNode(const std::string& fileName) {
    std::string name = Upper(fileName);
    size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    // 12 is "DORINFO", one character and ".DEF"; checking the length first keeps name[7] and
    // substr(8) in range. DORINFO.DEF has 11 and gives 0.
    if (name.size() != 12 || name.rfind("DORINFO", 0) != 0 || name.substr(8) != ".DEF") return 0;
    char x = name[7];
    if (x >= '1' && x <= '9') return x - '0';
    if (x == '0') return 10;
    if (x >= 'A' && x <= 'Z') return 11 + (x - 'A');
    return 0;
}

std::string DorinfoName(int node) {
    if (node < 1 || node > 36) return {};
    // Inverse of DorinfoNode: 9 gives '9', 10 gives '0', 12 gives 'B'.
    char x = node <= 9 ? static_cast<char>('0' + node) : node == 10 ? '0' : static_cast<char>('A' + node - 11);
    return std::string("DORINFO") + x + ".DEF";
}

bool LooksLikeDorinfoDef(const DropFileText& text) {
    std::string line4 = text.Line(4), problem;
    // The count leaves room for a missing end mark or one extra line. The colon is tested here
    // because lines::ComPort accepts "COM1:" as well, and back() needs the empty test before it.
    return text.LineCount() >= 12 && text.LineCount() <= 14 && !line4.empty() && line4.back() != ':' &&
           lines::ComPort(text, 4, "", problem) && Upper(text.Line(5)).find("BAUD") != std::string::npos;
}

}  // namespace tqnode
