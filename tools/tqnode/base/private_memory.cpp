/*
 * Switches core files and dumpability off for the process, and keeps the earlier core limit in
 * file-wide state, which a forked child inherits and uses to set it back.
 */
#include "tools/tqnode/base/private_memory.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace tqnode {
namespace {

struct rlimit g_coreBefore {};
bool g_coreLimited = false;

}  // namespace

bool KeepMemoryPrivate(std::string& error) {
    struct rlimit none {};
    // A second call skips this, or the saved limit would be overwritten with the zero the first
    // one set.
    if (!g_coreLimited && getrlimit(RLIMIT_CORE, &g_coreBefore) == 0) {
        none.rlim_max = g_coreBefore.rlim_max;  // the hard limit stays: a child may have its own back
        if (setrlimit(RLIMIT_CORE, &none) != 0) {
            error = std::string("cannot switch core files off: ") + std::strerror(errno);
            return false;
        }
        g_coreLimited = true;
    }
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        error = std::string("cannot make the process undumpable: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void RestoreCoreLimit() {
    if (g_coreLimited) setrlimit(RLIMIT_CORE, &g_coreBefore);
}

}  // namespace tqnode
