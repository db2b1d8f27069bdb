/*
 * Prepares a BBS directory in two stages: first the paths, the node's lock and existing files are
 * checked, then the files are written. Apart from making the directory itself, nothing is changed
 * until the checks have passed. The DOS form of the directory feeds the node's configuration and
 * the printed settings, while the Linux form names the files. howToRun grows as files are written,
 * so after a late failure it lists those already made.
 */
#include "tools/tqnode/commands/demo_bbs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "tools/tqnode/base/dos_path.h"
#include "tools/tqnode/base/files.h"
#include "tools/tqnode/dropfiles/default_records.h"
#include "tools/tqnode/nodes/node_lock.h"

namespace tqnode {
namespace {

// The kit's SYSTEM value is cut at 80 characters, the trailing backslash
// included.
constexpr size_t kSystemRoom = 80;

// A sysop's file, written only when there is none: false with the message
// when it cannot be written.
bool WriteIfMissing(const std::string& path, const std::string& text, std::string& said, std::string& error) {
    struct stat st {};
    // lstat doesn't follow links, so even a symlink that points nowhere counts as the sysop's file
    // and is left alone.
    if (lstat(path.c_str(), &st) == 0) return true;
    if (!WriteFileAtomically(path, text.data(), text.size())) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    said += "wrote " + path + "\n";
    return true;
}

}  // namespace

// Each @X code takes four characters of the source, so rows with more codes are longer here; the
// frame lines up when they are not counted.
const char* const kDemoWelcome =
    "@X0B  .--------------------------------------------------------------------------.\n"
    "@X0B  |@X0E  Welcome to the tqstats demo BBS                                         @X0B|\n"
    "@X0B  |@X07                                                                          @X0B|\n"
    "@X0B  |@X07  A Linux BBS with one door: your statistics sheet, with your rank, and   @X0B|\n"
    "@X0B  |@X07  a banner that tells whether the sysop is in for a chat.                 @X0B|\n"
    "@X0B  `--------------------------------------------------------------------------'\n"
    "@X07  The sysop's own text: welcome.txt in the BBS directory.\n";

bool InitDemoBbs(const std::string& dir, const InitOptions& options, std::string& howToRun, std::string& error) {
    const int node = options.node;
    const std::string& driveRoot = options.driveRoot;
    std::string linuxDir = AbsolutePath(dir);
    // mkdir makes one level only, and fails too when the name is taken by something other than a
    // directory.
    if (!IsDirectory(linuxDir) && mkdir(linuxDir.c_str(), 0750) != 0) {
        error = "cannot create " + linuxDir + ": " + std::strerror(errno);
        if (errno == ENOENT) error += " (its parent directory is missing; make it first)";
        return false;
    }
    auto dosDir = LinuxToDosPath(linuxDir, driveRoot);
    if (!dosDir) {
        error = linuxDir + " cannot be reached as a DOS path on drive C: (C:\\ is " + AbsolutePath(driveRoot) +
                "; only printable ASCII without \\ : * ? \" < > | in names)";
        return false;
    }
    std::string system = *dosDir + "\\";
    // The backslash counts: a DOS path of 79 characters just fits, one of 80 is refused.
    if (system.size() > kSystemRoom) {
        error = "the DOS path " + system + " is longer than the 80 characters the door takes from SYSTEM";
        return false;
    }
    // The 13 is the backslash, TQCAP, three digits and .CAP. If the field had room for 80, the
    // path could be 66 characters long.
    if (dosDir->size() > NodeConfig::kCaptureDirRoom - 1 - 13) {  // room for \TQCAPnnn.CAP
        error = "the DOS path " + *dosDir + " is too long for the capture directory field";
        return false;
    }
    // A node that a caller is on keeps its files.
    LockStatus lock;
    if (!ProbeLock(NodeLockPath(linuxDir, node), lock, error)) return false;
    // Comes before the look at existing files and doesn't ask about force, so --force can't
    // replace the files of a node in use.
    if (lock.held) {
        const std::string* pid = lock.Find("pid");
        error = "node " + std::to_string(node) + " in " + linuxDir + " is in use" +
                (pid ? " (pid " + *pid + ")" : std::string()) + "; its files stay as they are";
        return false;
    }
    NodeConfig config = MakeNodeConfig(*dosDir);
    DoorInfo info = MakeSampleCaller();
    std::string n = std::to_string(node);
    std::string configPath = linuxDir + "/CONFIG." + n;
    std::string dropPath = linuxDir + "/TQDOOR." + n;
    // Both names are checked before either is written, so a refusal leaves the pair as it was.
    for (const std::string& path : {configPath, dropPath}) {
        struct stat st {};
        if (!options.force && lstat(path.c_str(), &st) == 0) {
            // The substr drops the directory and its slash: /srv/bbs/CONFIG.1 is shown as
            // CONFIG.1.
            error = linuxDir + " already holds a BBS (" + path.substr(linuxDir.size() + 1) +
                    "); --force writes over its node " + n + " files";
            return false;
        }
    }
    if (!WriteFileAtomically(configPath, config.bytes, NodeConfig::kSize)) {
        error = "cannot write " + configPath + ": " + std::strerror(errno);
        return false;
    }
    // If this fails, the new CONFIG file stays, and the next run without --force stops at it.
    if (!WriteFileAtomically(dropPath, info.bytes, DoorInfo::kSize)) {
        error = "cannot write " + dropPath + ": " + std::strerror(errno);
        return false;
    }
    std::string root = AbsolutePath(driveRoot);
    // Assigned, not appended, so text the caller left in howToRun is gone; it must come before
    // WriteIfMissing, which adds its own lines.
    howToRun = "wrote " + configPath + "\n" + "wrote " + dropPath + "\n";
    // With empty settings no serve.conf is written, and that is no error.
    if (!options.serveSettings.empty() &&
        !WriteIfMissing(linuxDir + "/serve.conf", options.serveSettings, howToRun, error))
        return false;
    // force isn't passed on, so a welcome text already there outlives --force.
    if (!WriteIfMissing(linuxDir + "/welcome.txt", kDemoWelcome, howToRun, error)) return false;
    // SYSTEM ends in a backslash, STATS_DIR and the door's last argument do not. The run line puts
    // the paths in single quotes because a shell would otherwise take the backslashes as escapes.
    howToRun += "SYSTEM=" + system + "\n" + "HOSTPC_DRIVE_C=" + root + "\n" + "STATS_DIR=" + *dosDir + "\n" +
                "run: SYSTEM='" + system + "' HOSTPC_DRIVE_C='" + root + "' tqstats " + n + " '" + *dosDir + "'\n" +
                "serve: tqnode serve --bbs '" + linuxDir + "'   (its settings: " + linuxDir +
                "/serve.conf; callers by default: telnet 127.0.0.1 2323)\n";
    return true;
}

}  // namespace tqnode
