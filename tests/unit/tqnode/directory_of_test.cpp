// The directory part of a path, as door32 takes its work directory from the
// DOOR32.SYS given and a lock file its directory from the lock's path.
#include "tools/tqnode/base/files.h"

#include <gtest/gtest.h>

namespace tqnode {
namespace {

TEST(DirectoryOf, EveryKindOfPath) {
    const struct {
        const char* path;
        const char* directory;
    } cases[] = {
        {"door32.sys", "."},             // a bare name: this directory
        {"/door32.sys", "/"},            // in the root
        {"/srv/bbs/door32.sys", "/srv/bbs"},
        {"bbs/locks/node1.lock", "bbs/locks"},
        {"/srv/bbs/", "/srv/bbs"},       // a trailing slash ends the directory
    };
    for (const auto& c : cases) EXPECT_EQ(DirectoryOf(c.path), c.directory) << c.path;
}

}  // namespace
}  // namespace tqnode
