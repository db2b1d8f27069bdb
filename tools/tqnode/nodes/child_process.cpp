#include "tools/tqnode/nodes/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "tools/tqnode/base/private_memory.h"

namespace tqnode {

namespace {

// In the child after fork: the reason on standard error (the log, once it
// is there) and the exit code. Async-signal-safe calls only.
[[noreturn]] void ChildFails(const std::string& what, int code) {
    const char* reason = strerrordesc_np(errno);
    ssize_t ignored = write(STDERR_FILENO, what.data(), what.size());
    if (reason) ignored = write(STDERR_FILENO, reason, std::strlen(reason));
    ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    _exit(code);
}

}  // namespace

pid_t StartChild(const ChildLaunch& launch, std::string& error) {
    // Everything the child needs is built before the fork.
    std::vector<std::string> args = launch.argv, env = launch.env;
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* workDir = launch.workDir.empty() ? nullptr : launch.workDir.c_str();
    const bool keepTerminal = launch.keepTerminal;
    // What the child writes to its log when it cannot get going; made here,
    // since the child may only make async-signal-safe calls.
    const std::string cannotSetUp = "tqnode: cannot set up " + launch.what + " (descriptors or working directory): ";
    const std::string cannotRun = "tqnode: cannot run " + launch.what + " " + launch.argv[0] + ": ";
    int niceness = 0;
    if (launch.niceness > 0) {
        errno = 0;
        int own = getpriority(PRIO_PROCESS, 0);
        niceness = std::min((errno ? 0 : own) + launch.niceness, 19);
    }

    // Appended to: the caller rotates a node's log between calls.
    int logFd = open(launch.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (logFd < 0) logFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (logFd < 0 || nullFd < 0) {
        error = "cannot open " + launch.what + "'s log: " + std::strerror(errno);
        if (logFd >= 0) close(logFd);
        if (nullFd >= 0) close(nullFd);
        return -1;
    }

    // No signal reaches the child before its handlers are back to the
    // defaults: a SIGTERM for the child would otherwise run this process's
    // handler there, and be lost.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_t pid = fork();
    if (pid != 0) pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        error = "cannot start " + launch.what + ": " + std::strerror(errno);
        close(logFd);
        close(nullFd);
        return -1;
    }
    if (pid == 0) {
        // The child: only async-signal-safe calls from here to execve, and
        // every signal blocked until the handlers are reset.
        // The line goes to descriptor 3 and the lock to 4; either, when it
        // is already at 0..4, is first moved out of the way of the standard
        // descriptors and of the other.
        int line = -1, lock = -1;
        constexpr int kFirstFree = kChildLockDescriptor + 1;
        if (launch.lineFd) {
            line = *launch.lineFd;
            if (line < kFirstFree) line = fcntl(line, F_DUPFD_CLOEXEC, kFirstFree);
            if (line < 0) ChildFails(cannotSetUp, 126);
        }
        if (launch.lockFd) {
            lock = *launch.lockFd;
            if (lock < kFirstFree) lock = fcntl(lock, F_DUPFD_CLOEXEC, kFirstFree);
            if (lock < 0) ChildFails(cannotSetUp, 126);
        }
        const bool ownTerminal = !keepTerminal;
        if ((ownTerminal && (dup2(nullFd, 0) < 0 || dup2(logFd, 1) < 0)) || dup2(logFd, 2) < 0 ||
            (line >= 0 && dup2(line, kChildLineDescriptor) < 0) ||
            (lock >= 0 && dup2(lock, kChildLockDescriptor) < 0) || (workDir && chdir(workDir) != 0))
            ChildFails(cannotSetUp, 126);
        // Nothing else of tqnode's (listening socket, other callers) leaks in.
        if (line < 0) close(kChildLineDescriptor);
        if (lock < 0) close(kChildLockDescriptor);
        syscall(SYS_close_range, kFirstFree, ~0U, 0);
        signal(SIGPIPE, SIG_IGN);
        signal(SIGCHLD, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (ownTerminal) setpgid(0, 0);
        if (launch.niceness > 0) setpriority(PRIO_PROCESS, 0, niceness);  // lowering one's own needs no privilege
        RestoreCoreLimit();  // the server keeps none for itself; its children are as the sysop set them up
        execve(argv[0], argv.data(), envp.data());
        ChildFails(cannotRun, 127);
    }
    close(logFd);
    close(nullFd);
    return pid;
}

}  // namespace tqnode
