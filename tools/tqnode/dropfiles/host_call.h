// A call as another BBS describes it in its drop file, whichever format it
// wrote (DOOR32.SYS, DOOR.SYS, DORINFOx.DEF, CHAIN.TXT): the caller, the
// line, the time left. Each format's reader fills what its lines tell; the
// rest keeps the neutral values below, and the door's drop file record is
// made from it the same way for every format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/lifecycle/door_info.h"

namespace tqnode {

enum class DropFileFormat { Door32Sys, DoorSys, DorinfoDef, ChainTxt };

// How the file says the caller reaches the door.
struct FileLine {
    enum class Kind {
        Local,   // COM0:, comm type 0, "KB": the caller sits at the sysop's console
        Serial,  // COMn: a serial port the host has; `comPort` says which
        Handle,  // an inherited descriptor (DOOR32.SYS comm type 1 or 2)
        Stdio,   // the door's standard input and output
        Unnamed, // a caller on a line the file does not name (CHAIN.TXT's COM port 0)
    };
    Kind kind = Kind::Local;
    int comPort = 0;     // Serial: 1..255
    int handle = -1;     // Handle: the descriptor
    bool telnet = false; // Handle, Stdio: the host's telnet session is on it
};

struct HostCall {
    DropFileFormat format = DropFileFormat::Door32Sys;
    FileLine line;
    int node = 0;  // 1..255; 0 when the file does not tell it
    int baud = 0;  // 0: not told

    // Texts as code page 437 bytes, cut to their fields' rooms.
    std::string name;  // the name the door shows: the alias where the file has one
    std::string location;
    std::string confAccess;
    std::string lastDateOn;  // MM-DD-YY
    std::string lastTimeOn;  // HH:MM
    int securityLevel = 0;   // 0..255
    int32_t timesOn = 0;
    int32_t uploadCount = 0, downloadCount = 0;
    double uploadBytes = 0, downloadBytes = 0;
    int32_t byteLimit = 0;
    int32_t messagesPosted = 0;
    bool ansi = true;
    bool sysopAvailable = false;

    // The time left as the file tells it, in its own unit (seconds), before
    // the door's bound; written back from this (what the door used up and
    // the sysop gave or took added), so that an "unlimited" account stays so.
    int64_t secondsLeft = 0;

    // Lines taken as their neutral value because they did not read: one
    // message each, for the sysop (nothing the caller needs stops the door).
    std::vector<std::string> notes;
};

// The time left the door is given at most: thirty days. Hosts write far
// more for the sysop's "unlimited" accounts; the door counts a signed 32-bit
// number of seconds, and the sysop's keys must not carry it round.
constexpr int64_t kMostSecondsLeft = 30LL * 24 * 60 * 60;
// Counts and amounts above this are taken as this (they fill 32 bits).
constexpr int64_t kMostCount = INT32_MAX;

constexpr uint8_t kRatioDisabled = 4;

// The door's drop file for the call: what the file told, and for everything
// else neutral values: no ratio (ratio type "Disabled"), no conference
// access, zero counts and amounts, no dates, no sentby line, the sysop
// neither available nor paged unless the file says so; only the sysop's
// status bar is on (it shows on the local screen, never to the caller).
DoorInfo HostCallRecord(const HostCall& call);

// What the file's time left becomes after the door: the seconds the door
// used and the sysop's changes (the difference between the record the door
// got and the one it wrote back) applied to the file's own value; never
// below 0.
int64_t SecondsLeftAfter(const HostCall& call, const DoorInfo& before, const DoorInfo& after);

// The number as a count of the door's record: 0 to kMostCount.
int32_t CountOf(int64_t value);

}  // namespace tqnode
