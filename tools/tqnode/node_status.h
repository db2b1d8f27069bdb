// The nodes in use. While a door runs on a node, the program that started it
// (tqnode serve or tqnode door32) keeps a small status file in the node's
// directory, DIR/node<n>/ (mode 0700), beside the door's console socket:
//
//   DIR/node<n>/status    node, user, since, time left at the start, Linux
//                         or DOS, and the process that runs the door
//   DIR/node<n>/console   the door's console (HOSTPC_CONSOLE), while it runs
//
// `tqnode nodes` lists the nodes whose status file names a process that
// still runs; `tqnode console N` finds the socket by the node's number.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tqnode {

enum class NodeKind { Linux, Dos };

struct NodeStatus {
    int node = 0;
    std::string user;             // UTF-8
    time_t since = 0;             // when the door started
    int32_t timeLeftSecs = 0;     // the caller's time left when the door started
    NodeKind kind = NodeKind::Linux;
    pid_t pid = -1;               // the door's process (DOSBox for a DOS node)
    uint64_t pidStartTicks = 0;   // its start time (/proc), so a reused pid is not taken for it
};

std::string NodeDirectory(const std::string& bbsDir, int node);
std::string ConsoleSocketPath(const std::string& bbsDir, int node);

// Makes the node's directory (0700) when missing. False with a message.
bool MakeNodeDirectory(const std::string& bbsDir, int node, std::string& error);

// Writes the status file (through a temporary file and a rename); the pid's
// start time is looked up here. False with a message.
bool WriteNodeStatus(const std::string& bbsDir, NodeStatus status, std::string& error);
void RemoveNodeStatus(const std::string& bbsDir, int node);

// The status of every node whose door still runs, lowest node first. Files
// left by a door whose process is gone are passed over.
std::vector<NodeStatus> NodesInUse(const std::string& bbsDir);

// Parses a status file's text; nothing when a line is missing or wrong.
std::optional<NodeStatus> ParseNodeStatus(const std::string& text);
std::string FormatNodeStatus(const NodeStatus& status);

// Whether the process still runs and is the one that started then.
bool ProcessStillRuns(pid_t pid, uint64_t startTicks);
// The start time of a process in clock ticks after boot (/proc/PID/stat), 0
// when it cannot be read.
uint64_t ProcessStartTicks(pid_t pid);

}  // namespace tqnode
