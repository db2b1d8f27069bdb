// DOOR32.SYS, line by line as its public description has it.
#include "tools/tqnode/dropfiles/door32_sys.h"

namespace tqnode {
namespace {

constexpr size_t kNameChars = DoorInfo::kUserNameRoom - 1;

bool CommType(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
              std::string& problem) {
    auto value = lines::Number(text, line, what, problem);
    if (!value) return false;
    if (*value < 0 || *value > 2) {
        problem = text.Where(line, what) + ": " + text.Quoted(line) + " is none of 0 (local), 1 (serial), 2 (telnet)";
        return false;
    }
    call.line.kind = *value == 0 ? FileLine::Kind::Local : FileLine::Kind::Handle;
    call.line.telnet = *value == 2;
    return true;
}

bool Handle(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
            std::string& problem) {
    if (call.line.kind == FileLine::Kind::Local) return true;  // hosts write anything here for a local caller
    auto value = lines::Number(text, line, what, problem);
    if (!value) return false;
    if (*value > 65535 || *value < -1) {
        problem = text.Where(line, what) + ": " + text.Quoted(line) + " is not a descriptor";
        return false;
    }
    if (*value <= 1) {
        // Quirk: hosts that run the door on its standard input and output
        // write -1 (one of them with comm type 2), 0 or 1 here. The host
        // speaks telnet to its caller itself there.
        call.line.kind = FileLine::Kind::Stdio;
        call.line.telnet = false;
        return true;
    }
    call.line.handle = static_cast<int>(*value);
    return true;
}

bool RealName(const DropFileText& text, int line, const char*, const ReadSettings&, HostCall& call, std::string&) {
    call.name = lines::Name(text, line, kNameChars);
    return true;
}

bool Alias(const DropFileText& text, int line, const char*, const ReadSettings&, HostCall& call, std::string&) {
    std::string alias = lines::Name(text, line, kNameChars);
    if (!alias.empty()) call.name = alias;  // the name the caller goes by; the real name when there is none
    return true;
}

bool TimeLeft(const DropFileText& text, int line, const char* what, const ReadSettings& settings, HostCall& call,
              std::string& problem) {
    // Quirk: one host writes this line in seconds (--door32-time seconds).
    if (settings.door32Seconds) return rules::SecondsLeft(text, line, what, settings, call, problem);
    return rules::MinutesLeft(text, line, what, settings, call, problem);
}

bool Emulation(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
               std::string& problem) {
    auto value = lines::Number(text, line, what, problem);
    if (!value) return false;
    // 0 ASCII; 1 ANSI, and 2 Avatar, 3 RIP, 4 MaxGfx are all terminals that
    // take ANSI. Numbers past those are hosts' own: more than plain text.
    call.ansi = *value > 0;
    return true;
}

const LineRule kDoor32Sys[] = {
    {1, "comm type", true, CommType},
    {2, "comm or socket handle", true, Handle},
    {3, "baud rate", false, rules::Baud},
    {4, "BBS name and version", false, rules::Ignored},
    {5, "user record number", false, rules::Ignored},
    {6, "real name", false, RealName},
    {7, "alias", false, Alias},
    {8, "security level", false, rules::SecurityLevel},
    {9, "time left", true, TimeLeft},
    {10, "emulation", false, Emulation},
    {11, "node number", true, rules::Node},
};

}  // namespace

std::optional<HostCall> ReadDoor32Sys(const DropFileText& text, const ReadSettings& settings, std::string& error) {
    HostCall call;
    call.format = DropFileFormat::Door32Sys;
    if (!ApplyRules(text, kDoor32Sys, settings, call, error)) return std::nullopt;
    return call;
}

bool LooksLikeDoor32Sys(const DropFileText& text) {
    std::string problem;
    auto commType = lines::Number(text, 1, "", problem);
    return text.LineCount() >= 11 && text.LineCount() <= 13 && commType && *commType >= 0 && *commType <= 2 &&
           lines::Number(text, 2, "", problem) && lines::Number(text, 9, "", problem) &&
           lines::Number(text, 11, "", problem);
}

}  // namespace tqnode
