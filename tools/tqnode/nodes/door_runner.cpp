/*
 * Turns a DoorLaunch into the arguments, environment and descriptors of a child process for
 * StartChild to run. The environment starts empty: the settings made here go in first, then those
 * variables of this process that PassedThrough admits and SetByUs does not claim. Two helpers
 * choose the door's path and put a wait status into words.
 */
#include "tools/tqnode/nodes/door_runner.h"

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include "tools/tqnode/nodes/child_process.h"
#include "tools/tqnode/base/files.h"

extern char** environ;

namespace tqnode {
namespace {

bool PassedThrough(const char* entry) {
    for (const char* prefix : {"HOSTPC_", "ASAN_", "UBSAN_", "LSAN_"})
        if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

bool SetByUs(const char* entry) {
    // HOSTPC_COM has no "=", so an inherited HOSTPC_COM2=... is dropped even when the door's line
    // is on COM1.
    for (const char* name : {"HOSTPC_COM", "HOSTPC_SCREEN=", "HOSTPC_DRIVE_C=", "HOSTPC_CONSOLE="})
        if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
    return false;
}

}  // namespace

std::string DefaultDoorPath(const std::string& given) {
    if (!given.empty()) return given;
    // An empty TQSTATS counts as unset.
    if (const char* env = getenv("TQSTATS"); env && *env) return env;
    std::string self = ProgramDirectory();
    return self.empty() ? "tqstats" : self + "/tqstats";
}

pid_t StartDoor(const DoorLaunch& launch, std::string& error) {
    ChildLaunch child;
    child.what = "the door";
    child.argv = {launch.doorPath, std::to_string(launch.node), launch.statsDir};
    // With comNumber 2, no lineDevice and lineIsTelnet, the line's entry is
    // HOSTPC_COM2=fd:3,telnet.
    child.env = {
        "SYSTEM=" + launch.systemDir,
        "HOSTPC_COM" + std::to_string(launch.comNumber) + "=" +
            (launch.lineDevice.empty()
                 ? "fd:" + std::to_string(kChildLineDescriptor) + (launch.lineIsTelnet ? ",telnet" : "")
                 : launch.lineDevice),
        launch.localScreen ? "HOSTPC_SCREEN=tty" : "HOSTPC_SCREEN=none",
        "HOSTPC_DRIVE_C=" + launch.driveRoot,
        "PATH=/usr/bin:/bin",
    };
    if (!launch.consolePath.empty()) child.env.push_back("HOSTPC_CONSOLE=" + launch.consolePath);
    if (const char* term = getenv("TERM"); launch.localScreen && term) child.env.push_back(std::string("TERM=") + term);
    child.keepTerminal = launch.localScreen;
    // An inherited HOSTPC_CONSOLE is dropped even when consolePath is empty, so the door gets no
    // console then.
    for (char** e = environ; *e; ++e)
        if (PassedThrough(*e) && !SetByUs(*e)) child.env.emplace_back(*e);
    child.logPath = launch.logPath;
    if (launch.lineFd >= 0) child.lineFd = launch.lineFd;
    if (launch.lockFd >= 0) child.lockFd = launch.lockFd;
    child.niceness = launch.niceness;
    return StartChild(child, error);
}

std::string DescribeWaitStatus(int status) {
    // WEXITSTATUS means something only after WIFEXITED: a raw status of 768 gives "exit-3".
    if (WIFEXITED(status)) return "exit-" + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal-" + std::to_string(WTERMSIG(status));
    return "status-" + std::to_string(status);
}

}  // namespace tqnode
