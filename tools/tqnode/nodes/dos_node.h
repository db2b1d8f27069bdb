// Running the DOS build of the door in DOSBox for one node. Each node has a
// directory of its own (DIR/dos/node<n>) that DOSBox mounts as drive C:
//
//   C:\TQSTATS.EXE       the DOS program, copied in before each call
//   C:\RUN.BAT           sets SYSTEM, brings the line up, runs the door, keeps
//                        its ERRORLEVEL
//   C:\LINEUP.COM        raises DTR and waits for the carrier
//   C:\BBS\CONFIG.<n>    the node's configuration, with C:\BBS as drop-file
//                        and capture directory
//   C:\BBS\TQDOOR.<n>    the drop file, written before and read back after
//   C:\BBS\TQCAP<n>.CAP  the capture file, when the sysop turns capture on
//   C:\RC.TXT            "door <code>" once the door has ended
//
// The door's COM port is DOSBox's nullmodem serial port, which connects as a
// TCP client to a loopback port tqnode listens on. It connects when DTR comes
// on (usedtr), and its DCD is on from then as long as the connection stands:
// LINEUP.COM raises DTR and waits for DCD before the door runs, so the door
// finds its caller there from its first byte to its first wait for a key. DOSBox ends with the batch file (which waits
// half a second for DOSBox to send the last of the line, then `exit`), and
// that is the end of the call.
#pragma once

#include <sys/types.h>

#include <string>

#include "tools/tqnode/nodes/node_files.h"

namespace tqnode {

// dosbox from PATH (an absolute path), or empty when there is none.
std::string FindDosBox();

// The DOS program to run: `given`, else platform/dos/TQSTATS.EXE below the
// directory of this program (the build directory), else
// ../share/tqstats/TQSTATS.EXE (an installation), else TQSTATS.EXE beside it.
std::string DefaultDosExePath(const std::string& given);
// Those places in words, for --help and the messages.
constexpr const char* kDosExePlaces =
    "platform/dos/TQSTATS.EXE below tqnode's directory (a build), else ../share/tqstats/TQSTATS.EXE "
    "from there (make install), else TQSTATS.EXE beside tqnode";

// What --dos runs, found before the first caller: dosbox from PATH and the
// DOS program, `given` (--dos-exe) or DefaultDosExePath's. False with the
// message for the sysop when either is missing; it names the places looked
// at when no --dos-exe was given.
bool FindDosDoor(std::string given, std::string& dosbox, std::string& dosExe, std::string& error);

struct DosNode {
    std::string dir;           // the Linux directory mounted as C:
    std::string confPath;      // DOSBox's configuration for this call
    std::string resultPath;    // RC.TXT
    NodePaths paths;           // as the door sees them inside DOSBox; dropFilePath is the Linux path
};

// Lays out the node's directory from the BBS's own CONFIG.<node> (as
// PrepareNode made it, its path in `bbsConfigPath`): the configuration with
// its directories turned to C:\BBS, the DOS program and the batch file. A
// result file of an earlier call is removed. False with a message when a
// file cannot be written or the directory's name cannot go into DOSBox's
// configuration.
bool PrepareDosNode(const std::string& bbsDir, int node, const std::string& bbsConfigPath, int comNumber,
                    const std::string& dosExe, DosNode& out, std::string& error);

// DOSBox's configuration for the call: headless, drive C: the node's
// directory, serial port `comNumber` a nullmodem connecting to
// 127.0.0.1:`linePort`, the others off.
bool WriteDosBoxConf(const DosNode& node, int linePort, std::string& error);

// Starts DOSBox on the node, headless, its output to `logPath`, keeping the
// node's lock `lockFd` (node_lock.h) while it runs, `niceness` nicer than
// this process (ChildLaunch::niceness). Returns its pid, or -1 with the
// reason in `error`.
pid_t StartDosBox(const std::string& dosbox, const DosNode& node, const std::string& logPath, int lockFd,
                  int niceness, std::string& error);

// The door's exit code from RC.TXT; -1 when the door did not get to run (or
// the file cannot be read).
int DosDoorExitCode(const DosNode& node);

}  // namespace tqnode
