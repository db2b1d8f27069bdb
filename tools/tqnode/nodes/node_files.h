// The files of one node in a BBS directory: CONFIG.<node> (kept when the
// sysop wrote one, otherwise made from CONFIG.1 or the board's defaults) and
// the drop file TQDOOR.<node> in the configuration's drop-file directory.
#pragma once

#include <string>

#include "kit/lifecycle/door_info.h"
#include "kit/lifecycle/node_config.h"

namespace tqnode {

struct NodePaths {
    std::string systemDir;     // SYSTEM for the door: DOS path with a trailing backslash
    std::string statsDir;      // the stats door's own config directory (the BBS directory, DOS)
    std::string configPath;    // Linux path of CONFIG.<node>
    std::string dropFilePath;  // Linux path of TQDOOR.<node>
    int comNumber = 1;         // the configuration's COM port
};

// Makes sure CONFIG.<node> exists in bbsDir and works out where the door will
// look for its files. `driveRoot` is the Linux directory C:\ stands for.
// False with a message when the directory cannot be reached from drive C:,
// the configuration is unusable, or its port is not COM1 to COM4 (the ports
// the virtual PC has).
bool PrepareNode(const std::string& bbsDir, int node, const std::string& driveRoot, NodePaths& paths,
                 std::string& error);

// The checks of PrepareNode without writing anything: whether the door could
// run on `node` as the files are now. A node without a CONFIG.<node> of its
// own passes (it gets one when it is first used). False with a message that
// names the file and the fault.
bool CheckNodeConfig(const std::string& bbsDir, int node, const std::string& driveRoot, std::string& error);

// When and as what the drop file was last written: a door that refused to
// start (its start-up checks end it with exit code 0) leaves it untouched.
struct FileStamp {
    unsigned long long inode = 0;
    long long seconds = 0, nanoseconds = 0;
    long long size = -1;
    bool operator==(const FileStamp&) const = default;
};
bool StampOf(const std::string& path, FileStamp& stamp);

bool WriteDropFile(const NodePaths& paths, const DoorInfo& record, std::string& error);
// Reads the drop file the door wrote back (its first 1453 bytes).
bool ReadDropFile(const NodePaths& paths, DoorInfo& record, std::string& error);

}  // namespace tqnode
