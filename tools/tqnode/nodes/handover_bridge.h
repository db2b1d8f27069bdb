// A caller another BBS handed over (callers/handed_over_line.h), bridged to
// the door: with --terminal auto the caller's terminal is asked first (its
// type on telnet, the probe on any line; at most a moment for the answers),
// then the door starts on a line of its own (door_bridge.h: the Linux door on
// a socket pair, the DOS door in DOSBox), and the bytes go both ways through
// the caller's line (telnet or raw) and its terminal profile until the door
// has ended. What the caller types meanwhile goes to the door. The handed-over
// line is given back as it was found.
#pragma once

#include <string>

#include "kit/lifecycle/door_info.h"
#include "tools/tqnode/callers/caller_line.h"
#include "tools/tqnode/callers/handed_over_line.h"
#include "tools/tqnode/nodes/door_bridge.h"

namespace tqnode {

struct HandoverOutcome {
    DoorEnding ending;        // how the door ended, and its drop file when it wrote one back
    bool callerGone = false;  // the caller hung up during the door
    Profile profile;          // what the caller's terminal was taken for
};

// False, with `error`, when the line cannot be taken or the door not started.
// SIGTERM, SIGINT and SIGHUP to this process end the door in order.
bool BridgeHandedOverCaller(const DoorSettings& settings, int node, int lockFd, const DoorInfo& record,
                            HandedOverLine& line, CallerLine& caller, HandoverOutcome& outcome, std::string& error);

}  // namespace tqnode
