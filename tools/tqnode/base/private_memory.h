// Keeping a server's memory to itself. It holds each password for a moment
// (typed, then hashed or checked); a core file, or another process of the
// same user reading /proc/PID/mem, would find what is still there.
#pragma once

#include <string>

namespace tqnode {

// No core file (RLIMIT_CORE 0) and not dumpable (PR_SET_DUMPABLE 0: no core
// for a core handler either, no ptrace and no /proc/PID/mem for other
// processes of the user). False with a message when either cannot be set.
bool KeepMemoryPrivate(std::string& error);

// In a child between fork and exec (async-signal-safe): the core file limit
// back as it was before KeepMemoryPrivate, so that the programs the server
// starts are as the sysop set them up (exec makes them dumpable again).
void RestoreCoreLimit();

}  // namespace tqnode
