/*
 * Finds the door program, starts it as a child process and puts its wait status into words.
 * StartDoor prepares the environment, arguments and log in the parent, then forks; the child
 * arranges its descriptors and signals and executes the door. The caller's line reaches the door
 * as descriptor 3, which HOSTPC_COM<n> names in the environment. The caller must wait for the
 * returned pid, because trouble after the fork shows up only as exit code 126 or 127.
 */
#include "tools/tqnode/door_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

extern char** environ;

namespace tqnode {
namespace {

constexpr int kLineDescriptor = 3;

bool PassedThrough(const char* entry) {
    for (const char* prefix : {"HOSTPC_", "ASAN_", "UBSAN_", "LSAN_"})
        if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

// "HOSTPC_COM" has no equals sign so that it covers every port number. Inherited entries matching
// these would otherwise stand beside the ones StartDoor sets.
bool SetByUs(const char* entry) {
    for (const char* name : {"HOSTPC_COM", "HOSTPC_SCREEN=", "HOSTPC_DRIVE_C="})
        if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
    return false;
}

}  // namespace

// Order of choice: the given path, a non-empty TQSTATS, then the directory of the running program,
// so "/opt/bin/tqnode" leads to "/opt/bin/tqstats".
std::string DefaultDoorPath(const std::string& given) {
    if (!given.empty()) return given;
    if (const char* env = getenv("TQSTATS"); env && *env) return env;
    char self[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string path(self, static_cast<size_t>(n));
        return path.substr(0, path.find_last_of('/') + 1) + "tqstats";
    }
    return "tqstats";
}

pid_t StartDoor(const DoorLaunch& launch, std::string& error) {
    // Everything the child needs is built before the fork.
    std::string nodeText = std::to_string(launch.node);
    // For COM 1 and a telnet line the second entry reads "HOSTPC_COM1=fd:3,telnet".
    std::vector<std::string> env = {
        "SYSTEM=" + launch.systemDir,
        "HOSTPC_COM" + std::to_string(launch.comNumber) + "=fd:" + std::to_string(kLineDescriptor) +
            (launch.lineIsTelnet ? ",telnet" : ""),
        "HOSTPC_SCREEN=none",
        "HOSTPC_DRIVE_C=" + launch.driveRoot,
        "PATH=/usr/bin:/bin",
    };
    for (char** e = environ; *e; ++e)
        if (PassedThrough(*e) && !SetByUs(*e)) env.emplace_back(*e);
    std::vector<char*> envp;
    // The pointers refer into the strings of env, which must not change or grow from here on.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string door = launch.doorPath, stats = launch.statsDir;
    char* argv[] = {door.data(), nodeText.data(), stats.data(), nullptr};

    int logFd = open(launch.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) logFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (logFd < 0 || nullFd < 0) {
        error = std::string("cannot open the door's log: ") + std::strerror(errno);
        if (logFd >= 0) close(logFd);
        if (nullFd >= 0) close(nullFd);
        return -1;
    }

    pid_t pid = fork();
    if (pid < 0) {
        error = std::string("cannot start the door: ") + std::strerror(errno);
        close(logFd);
        close(nullFd);
        return -1;
    }
    if (pid == 0) {
        // The child: only async-signal-safe calls from here to execve.
        // The line goes to descriptor 3 first; a line already at 0..2 or at 3
        // is moved out of the way of the standard descriptors.
        int line = launch.lineFd;
        // Moving the line to 4 or above also makes the later dup2 a real copy, which drops
        // close-on-exec; copying 3 onto itself would leave that flag set.
        if (line < kLineDescriptor + 1) line = fcntl(line, F_DUPFD_CLOEXEC, kLineDescriptor + 1);
        if (line < 0 || dup2(nullFd, 0) < 0 || dup2(logFd, 1) < 0 || dup2(logFd, 2) < 0 ||
            dup2(line, kLineDescriptor) < 0)
            _exit(126);
        // Nothing else of tqnode's (listening socket, other callers) leaks in.
        syscall(SYS_close_range, kLineDescriptor + 1, ~0U, 0);
        signal(SIGPIPE, SIG_IGN);
        // Ignored signals and the signal mask survive execve, so they are reset for the door.
        signal(SIGCHLD, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Its own process group keeps a Ctrl-C meant for tqnode's group from reaching the door.
        setpgid(0, 0);
        // Returns only on failure, and does not search PATH.
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(logFd);
    close(nullFd);
    return pid;
}

std::string DescribeWaitStatus(int status) {
    if (WIFEXITED(status)) return "exit-" + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal-" + std::to_string(WTERMSIG(status));
    return "status-" + std::to_string(status);
}

}  // namespace tqnode
