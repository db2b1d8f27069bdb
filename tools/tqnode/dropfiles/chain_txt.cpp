// CHAIN.TXT, line by line as its public description has it.
#include "tools/tqnode/dropfiles/chain_txt.h"

#include <cctype>

namespace tqnode {
namespace {

constexpr size_t kNameChars = DoorInfo::kUserNameRoom - 1;
constexpr int kComPortLine = 22;

// The whole text must be the two letters, in either case: "kb" passes, "KB " with a trailing space
// does not.
bool IsKb(const std::string& text) {
    return text.size() == 2 && std::toupper(static_cast<unsigned char>(text[0])) == 'K' &&
           std::toupper(static_cast<unsigned char>(text[1])) == 'B';
}

bool Alias(const DropFileText& text, int line, const char*, const ReadSettings&, HostCall& call, std::string&) {
    call.name = lines::Name(text, line, kNameChars);
    return true;
}

bool RealName(const DropFileText& text, int line, const char*, const ReadSettings&, HostCall& call, std::string&) {
    if (call.name.empty()) call.name = lines::Name(text, line, kNameChars);  // the alias first, as elsewhere
    return true;
}

// Any number other than 0 turns ANSI on, so 2 counts as yes here. Text that is not a number fails
// the rule, with the reason in problem.
bool Ansi(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
          std::string& problem) {
    auto value = lines::Number(text, line, what, problem);
    if (!value) return false;
    call.ansi = *value != 0;
    return true;
}

// Line 21, "KB" for a local caller or the baud rate, with line 22, the COM
// port, which tells the line for a caller who is not local.
bool Connection(const DropFileText& text, int line, const char* what, const ReadSettings& settings, HostCall& call,
                std::string& problem) {
    if (IsKb(text.Line(line))) {
        call.line.kind = FileLine::Kind::Local;
        return true;
    }
    if (!rules::Baud(text, line, what, settings, call, problem)) return false;
    // Read here because the baud line alone does not tell where the caller is. Port 2 gives a
    // Serial line with comPort 2, port 0 gives Unnamed, and 256 is refused.
    auto port = lines::Number(text, kComPortLine, "COM port", problem);
    if (!port) return false;
    if (*port < 0 || *port > 255) {
        problem = text.Where(kComPortLine, "COM port") + ": " + text.Quoted(kComPortLine) + " is not a COM port";
        return false;
    }
    // Quirk: a remote caller on COM port 0 is on a host's socket or on the
    // door's standard input and output, which only --line can name.
    call.line.kind = *port == 0 ? FileLine::Kind::Unnamed : FileLine::Kind::Serial;
    call.line.comPort = static_cast<int>(*port);
    return true;
}

const LineRule kChainTxt[] = {
    {1, "user number", false, rules::Ignored},
    {2, "alias", false, Alias},
    {3, "real name", false, RealName},
    {4, "call sign", false, rules::Ignored},  // empty on most hosts
    {5, "age", false, rules::Ignored},
    {6, "sex", false, rules::Ignored},
    {7, "gold", false, rules::Ignored},
    {8, "last date on", false, rules::LastDate},
    {9, "screen columns", false, rules::Ignored},
    {10, "screen rows", false, rules::Ignored},
    {11, "security level", false, rules::SecurityLevel},
    {12, "co-sysop flag", false, rules::Ignored},
    {13, "sysop flag", false, rules::Ignored},
    {14, "ANSI (1 or 0)", false, Ansi},
    {15, "remote flag", false, rules::Ignored},
    {16, "seconds left", true, rules::SecondsLeft},
    {17, "text files directory", false, rules::Ignored},
    {18, "data directory", false, rules::Ignored},
    {19, "daily log", false, rules::Ignored},
    {20, "system log", false, rules::Ignored},
    {21, "baud rate or KB", true, Connection},
    {kComPortLine, "COM port", false, rules::Ignored},  // read with line 21
    {23, "BBS name", false, rules::Ignored},
    {24, "sysop's name", false, rules::Ignored},
    {25, "logon time, seconds past midnight", false, rules::Ignored},
    {26, "network flag", false, rules::Ignored},
    {27, "kilobytes uploaded", false, rules::Kilobytes<&HostCall::uploadBytes>},
    {28, "files uploaded", false, rules::Count<&HostCall::uploadCount>},
    {29, "kilobytes downloaded", false, rules::Kilobytes<&HostCall::downloadBytes>},
    {30, "files downloaded", false, rules::Count<&HostCall::downloadCount>},
    {31, "data bits, parity, stop bits", false, rules::Ignored},
};

}  // namespace

// The format is set before the rules run, so they can see it in the call. When a rule fails, the
// partly filled call is dropped and error holds the reason.
std::optional<HostCall> ReadChainTxt(const DropFileText& text, const ReadSettings& settings, std::string& error) {
    HostCall call;
    call.format = DropFileFormat::ChainTxt;
    if (!ApplyRules(text, kChainTxt, settings, call, error)) return std::nullopt;
    return call;
}

bool LooksLikeChainTxt(const DropFileText& text) {
    std::string problem;
    auto ansi = lines::Number(text, 14, "", problem);
    std::string connection = text.Line(21);
    return text.LineCount() >= 30 && text.LineCount() <= 32 && ansi && (*ansi == 0 || *ansi == 1) &&
           (IsKb(connection) || lines::Number(text, 21, "", problem));
}

}  // namespace tqnode
