// The records a BBS writes for a node: a node configuration with sensible
// settings, and a drop file for a caller; `tqnode init` puts a demo BBS of
// them in a directory.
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

struct InitOptions {
    int node = 1;                // the node the two files are for
    std::string driveRoot = "/";  // the Linux directory C:\ stands for
    bool force = false;          // write over the node's files when they are there
};

// Writes CONFIG.<node> and TQDOOR.<node> into dir and fills `howToRun` with
// the settings the door needs. The directory is made when missing, but not
// its parents; files of the node already there are kept unless `force`.
// False with a message in `error` when it cannot or must not.
bool InitDemoBbs(const std::string& dir, const InitOptions& options, std::string& howToRun, std::string& error);

}  // namespace tqnode
