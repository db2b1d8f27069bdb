// DOOR32.SYS, the drop file other BBSes write for a door: eleven lines,
// comm type, handle, baud, BBS name, user number, real name, alias, security
// level, minutes left, emulation, node.
#pragma once

#include <optional>
#include <string>

#include "kit/lifecycle/door_info.h"

namespace tqnode {

struct Door32 {
    int commType = 0;  // 0 local, 1 serial, 2 telnet
    int handle = -1;   // the descriptor of the caller's line (types 1 and 2)
    int baud = 0;
    std::string bbsName;
    std::string realName;  // bytes as the file holds them (CP437)
    std::string alias;
    int securityLevel = 0;   // taken to 0..255
    int minutesLeft = 0;
    int emulation = 0;       // 0 ASCII, 1 ANSI (2 and up: ANSI as well)
    int node = 0;            // 1..255
};

// The drop file for the caller: what DOOR32.SYS tells (name: the alias, or
// the real name; security level, time left, emulation, local or not, baud),
// and for everything it does not tell neutral values: no ratio (ratio type
// "Disabled"), no conference access, zero counts and amounts, no dates, no
// sentby, the sysop neither available nor paged; only the sysop's status bar
// is on (it shows on the local screen, never to the caller).
DoorInfo Door32DropFile(const Door32& door32);
// The caller's name in that drop file: the alias, or the real name when
// there is none, cut to the field's room (bytes as DOOR32.SYS has them).
std::string Door32CallerName(const Door32& door32);
constexpr uint8_t kRatioDisabled = 4;

// Parses the file's text. Nothing, with the reason, when a line is missing or
// a number does not convert or is out of range.
std::optional<Door32> ParseDoor32(const std::string& content, std::string& error);

// The file to read for a path given on the command line: the path itself
// when it exists, else a file in the same directory whose name matches it
// without regard to case; a directory is searched for door32.sys.
std::optional<std::string> FindDoor32File(const std::string& given);

}  // namespace tqnode
