// Starting the door for one node: a child process, run with execve and an
// argument vector (never a shell), with the caller's line handed over as
// descriptor 3 (HOSTPC_COMn=fd:3) or a device it opens, no local screen and, when asked for, a
// console socket for the sysop (HOSTPC_CONSOLE).
#pragma once

#include <sys/types.h>

#include <string>

namespace tqnode {

struct DoorLaunch {
    std::string doorPath;     // the door program
    int node = 0;             // 1..255, its first argument
    std::string systemDir;    // SYSTEM: DOS path ending in a backslash
    std::string statsDir;     // second argument: DOS path of the stats door's config.<node>
    std::string driveRoot;    // HOSTPC_DRIVE_C
    int comNumber = 1;        // the COM port (1..4) the node configuration names
    int lineFd = -1;          // the caller's line, becomes descriptor 3
    std::string lineDevice;   // or a serial device the door opens as its line
    bool lineIsTelnet = false;  // the door's machine speaks telnet on the line itself
    std::string logPath;      // the door's standard output and error go here
    int lockFd = -1;          // the node's lock (node_lock.h), kept by the door while it runs
    std::string consolePath;  // the sysop's console socket (HOSTPC_CONSOLE); empty: none
    bool localScreen = false;  // the door draws in this terminal (HOSTPC_SCREEN=tty) and takes its keys
    int niceness = 0;         // how much nicer than this process the door runs (ChildLaunch::niceness)
};

// The door program to run: --door, else $TQSTATS, else tqstats beside this
// program.
std::string DefaultDoorPath(const std::string& given);

// Forks and executes the door. The child gets only SYSTEM, the HOSTPC_*
// settings of the line and screen, PATH, and the HOSTPC_*, ASAN_*, UBSAN_*
// and LSAN_* variables of this process's environment (the sysop's own machine
// settings; none of them comes from a caller). SIGPIPE is ignored in the
// child, so a caller who hangs up is a lost carrier and not a killed door.
// Returns the child's pid, or -1 with the reason in `error`.
pid_t StartDoor(const DoorLaunch& launch, std::string& error);

// How a child ended, for the session log ("exit-0", "exit-3", "signal-9").
std::string DescribeWaitStatus(int status);

}  // namespace tqnode
