// One whole door run on the virtual PC, for the targets that feed the door
// the BBS's files: CONFIG.1 and TQDOOR.1 in C:\BBS, the stats door's copy of
// the node configuration in C:\STATS, a caller on COM1 (an unpaced line that
// stays connected) and the virtual clock. Drive C is a directory of its own
// for this process; the configuration's two directories are taken as paths
// on it (a relative one from its root), so a run never writes elsewhere.
#pragma once

#include <cstdint>
#include <string>

#include "kit/lifecycle/door_info.h"
#include "kit/lifecycle/node_config.h"

namespace fuzz {

// The demo BBS's node 1 as tqnode init writes it, with its directories in C:\BBS.
NodeConfig FixtureConfig();
// Its sample caller, local, status bar on, ANSI.
DoorInfo FixtureDropFile();

struct DoorFiles {
    std::string config;     // CONFIG.1 as it stands on the disk (any size)
    std::string dropFile;   // TQDOOR.1
    std::string statsCopy;  // C:\STATS\CONFIG.1
};

struct DoorRun {
    int exitCode = -1;           // -1: the program returned instead of exiting
    bool dropFileThere = false;  // TQDOOR.1 after the run
    std::string dropFileAfter;
    std::string wire;            // every byte the caller got
    std::string capture;         // C:\BBS\TQCAP1.CAP after the run (empty: none)
    uint8_t cursorX = 0, cursorY = 0;  // the tracked cursor at the end
    uint8_t screenRows = 0;
    std::string graphicsMode;          // as the door chose it ("ANS" or "ASC"; empty before)
};

DoorRun RunDoor(const DoorFiles& files);

// The door's records as full byte strings.
std::string Bytes(const NodeConfig& config);
std::string Bytes(const DoorInfo& info);

// Checks that hold for every run of the door, whatever the files held:
// the run ended with exit code 0 or a DOS error number; the drop file, when
// the door got as far as writing it back, is the one it read with only the
// time left changed; the tracked cursor is on the screen and below the bar.
void CheckEveryRun(const DoorFiles& files, const DoorRun& run);

}  // namespace fuzz
