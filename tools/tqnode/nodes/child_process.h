// Starting a program for a node (the door, or DOSBox with the DOS door): a
// child process run with execve and an argument vector (never a shell), in a
// process group of its own, its standard input /dev/null and its output in a
// log file.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tqnode {

constexpr int kChildLineDescriptor = 3;  // where the child finds its line
constexpr int kChildLockDescriptor = 4;  // a node lock the child keeps while it runs (see node_lock.h)

struct ChildLaunch {
    std::string what;               // "the door", "DOSBox": for messages
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::vector<std::string> env;   // the child's whole environment
    std::string logPath;            // standard output and error; /dev/null when it cannot be opened
    std::optional<int> lineFd;      // becomes kChildLineDescriptor when given
    std::optional<int> lockFd;      // becomes kChildLockDescriptor when given
    std::string workDir;            // the child's working directory; empty: this one's
    // The child draws in this process's terminal: its standard input and
    // output stay this process's (only standard error goes to the log), and
    // it stays in this process group, the terminal's foreground one.
    bool keepTerminal = false;
    // Added to this process's nice value in the child (19 at most): the
    // child runs at a lower scheduling priority than this process.
    int niceness = 0;
};

// Forks and executes. In the child, SIGPIPE is ignored, SIGCHLD, SIGINT and
// SIGTERM are back to their defaults, no signal is blocked, and no other
// descriptor of this process is left open. A child that cannot set up its
// descriptors or working directory exits 126, one that cannot execute 127,
// each after a line on its standard error (the log) that says why. The log
// is appended to.
// Returns the child's pid, or -1 with the reason in `error`.
pid_t StartChild(const ChildLaunch& launch, std::string& error);

}  // namespace tqnode
