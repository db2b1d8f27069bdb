// Linux directories as the door's DOS paths on drive C:, and back.
#include "tools/tqnode/base/dos_path.h"

#include <gtest/gtest.h>

namespace tqnode {
namespace {

// Checks the mapping between Linux paths below a root directory and DOS paths on drive C:, one
// table for each direction. A null optional means that the path has no counterpart and is refused.
TEST(DosPath, LinuxToDos) {
    struct Case {
        const char *path, *root;
        std::optional<std::string> dos;
    };
    // Dot parts are resolved first, so /a/../b/./c becomes C:\b\c. A backslash or colon inside a
    // Linux name is refused, as DOS would read it as a separator or a drive.
    const Case cases[] = {
        {"/tmp/bbs", "/", std::string("C:\\tmp\\bbs")},
        {"/srv/x/bbs", "/srv/x", std::string("C:\\bbs")},
        {"/srv/x/bbs/", "/srv/x/", std::string("C:\\bbs")},
        {"/srv/x", "/srv/x", std::string("C:")},
        {"/a/../b/./c", "/", std::string("C:\\b\\c")},
        {"/srv/xy/bbs", "/srv/x", std::nullopt},  // a sibling with a longer name is not below the root
        {"/other", "/srv", std::nullopt},
        {"/a/b\\c", "/", std::nullopt},
        {"/a/b:c", "/", std::nullopt},
        {"/a/\xC3\xA9", "/", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(LinuxToDosPath(c.path, c.root), c.dos);
    }
}

// Either slash separates, doubled and trailing ones vanish, and letters keep their case. Without a
// slash after the colon, C:x is refused.
TEST(DosPath, DosToLinux) {
    struct Case {
        const char *dos, *root;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"C:\\BBS\\NODE1", "/srv", std::string("/srv/BBS/NODE1")},
        {"c:/x", "/", std::string("/x")},
        {"C:\\x\\\\y\\", "/", std::string("/x/y")},
        {"C:", "/srv", std::string("/srv")},
        {"C:\\", "/", std::string("/")},
        {"D:\\x", "/", std::nullopt},
        {"C:x", "/", std::nullopt},
        {"\\x", "/", std::nullopt},
        {"C:\\..\\etc", "/srv", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dos);
        EXPECT_EQ(DosToLinuxPath(c.dos, c.root), c.path);
    }
}

}  // namespace
}  // namespace tqnode
