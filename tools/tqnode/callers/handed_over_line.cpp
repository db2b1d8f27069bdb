/*
 * Parses the text form of a caller's line into a LineChoice, describes such a choice in words, and
 * passes it to the function that builds its HandedOverLine. Parsing checks the form only: whether
 * a descriptor is open or a device accessible is found out when the line is made.
 */
#include "tools/tqnode/callers/handed_over_line.h"

#include "tools/tqnode/base/numbers.h"

namespace tqnode {

bool ParseLineChoice(const std::string& text, LineChoice& choice, std::string& problem) {
    LineChoice c;
    std::string what = text;
    // The suffix comes off first, so that "fd:5,telnet" leaves "fd:5" and the number parse sees
    // digits only.
    if (what.size() > 7 && what.compare(what.size() - 7, 7, ",telnet") == 0) {
        c.telnet = true;
        what.resize(what.size() - 7);
    }
    long fd = 0;
    // With the telnet flag set, local and device: match no branch and end in the refusal.
    if (what == "local" && !c.telnet) {
        c.kind = LineChoice::Kind::Local;
    } else if (what == "stdio") {
        c.kind = LineChoice::Kind::Stdio;
    } else if (what.rfind("fd:", 0) == 0 && ParseWholeNumber(what.substr(3), 0, 65535, fd)) {
        c.kind = LineChoice::Kind::Descriptor;
        c.fd = static_cast<int>(fd);
    } else if (what.rfind("device:", 0) == 0 && what.size() > 7 && !c.telnet) {
        c.kind = LineChoice::Kind::Device;
        c.device = what.substr(7);
    } else {
        problem = "takes local, stdio, fd:N or device:PATH (stdio and fd:N with ,telnet when the host's telnet "
                  "session is on them)";
        return false;
    }
    // Copied only on success, so a refused text leaves the caller's choice as it was.
    choice = c;
    return true;
}

std::string DescribeLine(const LineChoice& choice) {
    switch (choice.kind) {
    case LineChoice::Kind::Local:
        return "the sysop's console";
    case LineChoice::Kind::Descriptor:
        return "descriptor " + std::to_string(choice.fd) + (choice.telnet ? " (telnet)" : "");
    case LineChoice::Kind::Stdio:
        return std::string("standard input and output") + (choice.telnet ? " (telnet)" : "");
    case LineChoice::Kind::Device:
        return choice.device;
    }
    return "?";
}

std::unique_ptr<HandedOverLine> MakeHandedOverLine(const LineChoice& choice, int baud, std::string& error) {
    switch (choice.kind) {
    case LineChoice::Kind::Descriptor:
        return MakeDescriptorLine(choice.fd, choice.telnet, error);
    case LineChoice::Kind::Stdio:
        return MakeStdioLine(choice.telnet);
    case LineChoice::Kind::Device:
        return MakeDeviceLine(choice.device, baud, error);
    case LineChoice::Kind::Local:
        break;
    }
    error = "a local caller has no line";
    return nullptr;
}

}  // namespace tqnode
