/*
 * Works out where a door finds one node's files, and moves drop file records to and from disk.
 * PrepareNode and CheckNodeConfig share two steps: PlaceNode derives the directories and the
 * configuration path from the BBS directory, then CheckConfig reads the COM port and drop file
 * path out of the configuration's bytes. Only PrepareNode creates a missing configuration. The
 * NodePaths it fills is what WriteDropFile and ReadDropFile take, so it has to succeed before
 * either is called.
 */
#include "tools/tqnode/nodes/node_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "tools/tqnode/dropfiles/default_records.h"
#include "tools/tqnode/base/dos_path.h"
#include "tools/tqnode/base/files.h"

namespace tqnode {
namespace {

constexpr size_t kSystemRoom = 80;

// The length field decides how much is copied; no terminating zero is looked for.
std::string TextToString(const Text& t) { return std::string(reinterpret_cast<const char*>(t.chars), t.length); }

// Where the door finds the node's files: SYSTEM and CONFIG.<node>.
bool PlaceNode(const std::string& bbsDir, int node, const std::string& driveRoot, NodePaths& paths,
               std::string& dosDir, std::string& error) {
    if (node < 1 || node > 255) {
        error = "node numbers are 1 to 255";
        return false;
    }
    std::string dir = AbsolutePath(bbsDir);
    auto dos = LinuxToDosPath(dir, driveRoot);
    if (!dos) {
        error = dir + " cannot be reached as a DOS path on drive C: (C:\\ is " + AbsolutePath(driveRoot) + ")";
        return false;
    }
    dosDir = *dos;
    paths.systemDir = dosDir + "\\";
    paths.statsDir = dosDir;
    // The trailing backslash counts: a directory of 79 characters makes 80 and passes, one of 80
    // makes 81 and is refused.
    if (paths.systemDir.size() > kSystemRoom) {
        error = "the DOS path " + paths.systemDir + " is longer than the 80 characters the door takes from SYSTEM";
        return false;
    }
    paths.configPath = dir + "/CONFIG." + std::to_string(node);
    return true;
}

// What the door needs of a node configuration: the whole record, a COM port
// the virtual PC has, a drop file directory on drive C:.
bool CheckConfig(const std::string& content, int node, const std::string& driveRoot, NodePaths& paths,
                 std::string& error) {
    if (content.size() < NodeConfig::kSize) {
        error = paths.configPath + " is shorter than a node configuration (" + std::to_string(content.size()) +
                " bytes, not 10000)";
        return false;
    }
    NodeConfig config;
    std::memcpy(config.bytes, content.data(), NodeConfig::kSize);
    paths.comNumber = config.comPort();
    if (paths.comNumber < 1 || paths.comNumber > 4) {
        error = paths.configPath + " names COM" + std::to_string(paths.comNumber) +
                "; the door's machine has COM1 to COM4";
        return false;
    }
    std::string dropDirDos = TextToString(config.dropFileDir());
    auto dropDir = DosToLinuxPath(dropDirDos, driveRoot);
    if (!dropDir) {
        error = paths.configPath + ": the drop file directory \"" + dropDirDos + "\" is not a path on drive C:";
        return false;
    }
    // A drop directory that is the root itself becomes empty first, so node 3 gets "/TQDOOR.3" and
    // not "//TQDOOR.3".
    paths.dropFilePath = (*dropDir == "/" ? std::string() : *dropDir) + "/TQDOOR." + std::to_string(node);
    return true;
}

}  // namespace

bool CheckNodeConfig(const std::string& bbsDir, int node, const std::string& driveRoot, std::string& error) {
    NodePaths paths;
    std::string dosDir, content;
    if (!PlaceNode(bbsDir, node, driveRoot, paths, dosDir, error)) return false;
    if (!ReadWholeFile(paths.configPath, content)) {
        // errno still belongs to the failed read here. Only a missing file passes; one that exists
        // but cannot be read is an error.
        if (errno == ENOENT) return true;
        error = "cannot read " + paths.configPath + ": " + std::strerror(errno);
        return false;
    }
    return CheckConfig(content, node, driveRoot, paths, error);
}

bool PrepareNode(const std::string& bbsDir, int node, const std::string& driveRoot, NodePaths& paths,
                 std::string& error) {
    std::string dosDir;
    if (!PlaceNode(bbsDir, node, driveRoot, paths, dosDir, error)) return false;
    const std::string dir = AbsolutePath(bbsDir);
    std::string content;
    if (!ReadWholeFile(paths.configPath, content)) {
        if (errno != ENOENT) {
            error = "cannot read " + paths.configPath + ": " + std::strerror(errno);
            return false;
        }
        // A new node: a copy of node 1's configuration, or the defaults.
        std::string model;
        NodeConfig config;
        // For node 1 this is the file just found missing, so it gets the defaults, as does any
        // node when CONFIG.1 is too short. A copy keeps node 1's drop directory; the node number
        // in the file name keeps the drop files apart.
        if (ReadWholeFile(dir + "/CONFIG.1", model) && model.size() >= NodeConfig::kSize)
            std::memcpy(config.bytes, model.data(), NodeConfig::kSize);
        else
            config = MakeNodeConfig(dosDir);
        if (!WriteFileAtomically(paths.configPath, config.bytes, NodeConfig::kSize)) {
            error = "cannot write " + paths.configPath + ": " + std::strerror(errno);
            return false;
        }
        // The bytes just written go through the same check as a configuration that was already
        // there.
        content.assign(reinterpret_cast<const char*>(config.bytes), NodeConfig::kSize);
    }
    return CheckConfig(content, node, driveRoot, paths, error);
}

// On failure `stamp` is left as it was. A default stamp has size -1, which no existing file has,
// so a file that appears later compares as changed.
bool StampOf(const std::string& path, FileStamp& stamp) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    stamp.inode = st.st_ino;
    stamp.seconds = st.st_mtim.tv_sec;
    stamp.nanoseconds = st.st_mtim.tv_nsec;
    stamp.size = st.st_size;
    return true;
}

bool WriteDropFile(const NodePaths& paths, const DoorInfo& record, std::string& error) {
    if (!WriteFileAtomically(paths.dropFilePath, record.bytes, DoorInfo::kSize)) {
        error = "cannot write " + paths.dropFilePath + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool ReadDropFile(const NodePaths& paths, DoorInfo& record, std::string& error) {
    std::string content;
    if (!ReadWholeFile(paths.dropFilePath, content)) {
        error = "cannot read " + paths.dropFilePath + ": " + std::strerror(errno);
        return false;
    }
    // A longer file is accepted and its tail ignored; a short one leaves `record` untouched.
    if (content.size() < DoorInfo::kSize) {
        error = paths.dropFilePath + " is shorter than a drop file (1453 bytes)";
        return false;
    }
    std::memcpy(record.bytes, content.data(), DoorInfo::kSize);
    return true;
}

}  // namespace tqnode
