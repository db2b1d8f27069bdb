// DOOR.SYS, line by line as its public description has it (the 31 lines of
// the first form, then the 21 of the extended one).
#include "tools/tqnode/dropfiles/door_sys.h"

#include <algorithm>
#include <cctype>

namespace tqnode {
namespace {

constexpr size_t kNameChars = DoorInfo::kUserNameRoom - 1;
constexpr int kPageBellLine = 8, kPasswordLine = 14, kSecondsLine = 18, kMinutesLine = 19;

bool ComPort(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
             std::string& problem) {
    // Quirk: some hosts leave out the colon ("COM1").
    auto port = lines::ComPort(text, line, what, problem);
    if (!port) return false;
    call.line.kind = *port == 0 ? FileLine::Kind::Local : FileLine::Kind::Serial;
    call.line.comPort = *port;
    return true;
}

bool DteRate(const DropFileText& text, int line, const char* what, const ReadSettings& settings, HostCall& call,
             std::string& problem) {
    // The rate the port is locked at, which a serial line is opened with.
    // Quirk: the earliest form has a Y/N flag here (locked at 19200 or not).
    if (lines::YesNo(text, line, what, problem)) return true;
    problem.clear();
    return rules::Baud(text, line, what, settings, call, problem);
}

bool PageBell(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
              std::string& problem) {
    // The sysop's pager rings when the caller pages: the sysop is there to
    // chat. The sysop's Alt-C during the door is written back here.
    auto on = lines::YesNo(text, line, what, problem);
    if (!on) return false;
    call.sysopAvailable = *on;
    return true;
}

bool FullName(const DropFileText& text, int line, const char*, const ReadSettings&, HostCall& call, std::string&) {
    call.name = lines::Name(text, line, kNameChars);
    return true;
}

bool Alias(const DropFileText& text, int line, const char*, const ReadSettings&, HostCall& call, std::string&) {
    std::string alias = lines::Name(text, line, kNameChars);
    if (!alias.empty()) call.name = alias;  // the name the caller goes by, as for DOOR32.SYS
    return true;
}

// Lines 18 (seconds) and 19 (minutes) together: the minutes, which every
// door reads and so every host gets right, unless the seconds agree with
// them to within the minute and so tell the time more finely.
bool TimeLeft(const DropFileText& text, int line, const char* what, const ReadSettings& settings, HostCall& call,
              std::string& problem) {
    if (!rules::MinutesLeft(text, line, what, settings, call, problem)) return false;
    std::string ignored;
    auto seconds = lines::Number(text, kSecondsLine, "seconds left", ignored);
    if (seconds && *seconds >= call.secondsLeft && *seconds - call.secondsLeft < 60) call.secondsLeft = *seconds;
    return true;
}

bool Graphics(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
              std::string& problem) {
    std::string mode = text.Line(line);
    for (char& c : mode) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // GR graphics (ANSI); NG no graphics; 7E a 7-bit, even-parity caller.
    // Quirk: later hosts write RIP for RIPscrip callers, who take ANSI.
    if (mode == "GR" || mode == "RIP") call.ansi = true;
    else if (mode == "NG" || mode == "7E") call.ansi = false;
    else {
        problem = text.Where(line, what) + ": " + text.Quoted(line) + " is none of GR, NG, 7E, RIP";
        return false;
    }
    return true;
}

bool Conferences(const DropFileText& text, int line, const char*, const ReadSettings&, HostCall& call,
                 std::string&) {
    // Letters (ABCDEFG) or numbers (1,2,3): shown on the sysop's bar as they come.
    call.confAccess = lines::Name(text, line, DoorInfo::kConfAccessRoom - 1);
    return true;
}

bool DailyLimit(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
                std::string& problem) {
    auto kilobytes = lines::Number(text, line, what, problem);
    if (!kilobytes) return false;
    // Bounded before it is multiplied: a negative limit is none, a huge one the most.
    call.byteLimit = CountOf(std::clamp<int64_t>(*kilobytes, 0, kMostCount / 1024 + 1) * 1024);
    return true;
}

bool LastCallTime(const DropFileText& text, int line, const char* what, const ReadSettings&, HostCall& call,
                  std::string& problem) {
    auto value = lines::Time(text, line, what, problem);
    if (!value) return false;
    call.lastTimeOn = *value;
    return true;
}

const LineRule kDoorSys[] = {
    {1, "comm port", true, ComPort},
    {2, "baud rate", false, rules::Baud},
    {3, "parity", false, rules::Ignored},
    {4, "node number", true, rules::Node},
    {5, "DTE rate", false, DteRate},
    {6, "screen display", false, rules::Ignored},
    {7, "printer toggle", false, rules::Ignored},
    {kPageBellLine, "page bell", false, PageBell},
    {9, "caller alarm", false, rules::Ignored},
    {10, "user full name", false, FullName},
    {11, "calling from", false, rules::Location},
    {12, "home phone", false, rules::Ignored},
    {13, "work or data phone", false, rules::Ignored},
    {kPasswordLine, "password", false, rules::Ignored},  // never read, shown, logged or kept
    {15, "security level", false, rules::SecurityLevel},
    {16, "total times on", false, rules::Count<&HostCall::timesOn>},
    {17, "last date called", false, rules::LastDate},  // Quirk: MM-DD-YYYY from hosts of the 2000s
    {kSecondsLine, "seconds left", false, rules::Ignored},  // read with line 19
    {kMinutesLine, "minutes left", true, TimeLeft},
    {20, "graphics mode", false, Graphics},
    {21, "page length", false, rules::Ignored},
    {22, "expert mode", false, rules::Ignored},
    {23, "conferences registered in", false, Conferences},
    {24, "conference exited to the door from", false, rules::Ignored},
    {25, "expiration date", false, rules::Ignored},
    {26, "user record number", false, rules::Ignored},
    {27, "default protocol", false, rules::Ignored},
    {28, "total uploads", false, rules::Count<&HostCall::uploadCount>},
    {29, "total downloads", false, rules::Count<&HostCall::downloadCount>},
    {30, "kilobytes downloaded today", false, rules::Ignored},
    {31, "daily download limit in kilobytes", false, DailyLimit},
    // The extended form (52 lines).
    {32, "birth date", false, rules::Ignored},
    {33, "main directory", false, rules::Ignored},
    {34, "general directory", false, rules::Ignored},
    {35, "sysop's name", false, rules::Ignored},
    {36, "alias", false, Alias},
    {37, "event time", false, rules::Ignored},
    {38, "error-correcting connection", false, rules::Ignored},
    {39, "ANSI in NG mode", false, rules::Ignored},
    {40, "record locking", false, rules::Ignored},
    {41, "default colour", false, rules::Ignored},
    {42, "time credits", false, rules::Ignored},
    {43, "last new-files scan", false, rules::Ignored},
    {44, "time of this call", false, rules::Ignored},
    {45, "time of last call", false, LastCallTime},
    {46, "daily file limit", false, rules::Ignored},
    {47, "files downloaded today", false, rules::Ignored},
    {48, "kilobytes uploaded", false, rules::Kilobytes<&HostCall::uploadBytes>},
    {49, "kilobytes downloaded", false, rules::Kilobytes<&HostCall::downloadBytes>},
    {50, "user comment", false, rules::Ignored},  // the sysop's note on the caller, not for the caller's screen
    {51, "doors opened", false, rules::Ignored},
    {52, "messages left", false, rules::Count<&HostCall::messagesPosted>},
};

// The line's new value where the old one stood, the blanks around it kept.
std::string InPlace(const DropFileText& text, int line, const std::string& value) {
    std::string raw = text.Raw(line);
    size_t first = raw.find_first_not_of(" \t");
    if (first == std::string::npos) return value;
    size_t last = raw.find_last_not_of(" \t");
    return raw.substr(0, first) + value + raw.substr(last + 1);
}

}  // namespace

std::optional<HostCall> ReadDoorSys(DropFileText& text, const ReadSettings& settings, std::string& error) {
    text.Secret(kPasswordLine);
    HostCall call;
    call.format = DropFileFormat::DoorSys;
    if (!ApplyRules(text, kDoorSys, settings, call, error)) return std::nullopt;
    return call;
}

bool LooksLikeDoorSys(const DropFileText& text) {
    std::string problem;
    return text.LineCount() >= kMinutesLine && lines::ComPort(text, 1, "", problem) &&
           lines::Number(text, 4, "", problem) && lines::Number(text, kMinutesLine, "", problem);
}

std::string DoorSysWrittenBack(const DropFileText& text, const HostCall& call, const DoorInfo& before,
                               const DoorInfo& after) {
    const int64_t seconds = SecondsLeftAfter(call, before, after);
    std::map<int, std::string> changed;
    if (seconds != call.secondsLeft) {
        changed[kSecondsLine] = InPlace(text, kSecondsLine, std::to_string(seconds));
        changed[kMinutesLine] = InPlace(text, kMinutesLine, std::to_string(seconds / 60));
    }
    if ((after.sysopAvailable() != 0) != (before.sysopAvailable() != 0))
        changed[kPageBellLine] = InPlace(text, kPageBellLine, after.sysopAvailable() ? "Y" : "N");
    return text.WithLines(changed);
}

}  // namespace tqnode
