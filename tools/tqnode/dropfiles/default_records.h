// The records a BBS writes for a node, with sensible settings: a node
// configuration, and a drop file for a caller (the demo board's sample).
#pragma once

#include <string>

#include "kit/lifecycle/door_info.h"
#include "kit/lifecycle/node_config.h"

namespace tqnode {

// A node configuration whose drop-file and capture directories are dosDir
// (a DOS path without a trailing backslash), on COM1, with the status bar
// colours, rank levels and twenty macros of the demo board.
NodeConfig MakeNodeConfig(const std::string& dosDir);

// A drop file for the demo board's sample caller: local, ANSI, 3600 seconds
// left, status bar on, sysop available.
DoorInfo MakeSampleCaller();

// Text (CP437 bytes) into a record field through its setter.
Text ToText(const std::string& bytes);

}  // namespace tqnode
