#include "tools/tqnode/commands/demo_bbs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "tools/tqnode/base/dos_path.h"
#include "tools/tqnode/base/files.h"
#include "tools/tqnode/nodes/node_lock.h"

namespace tqnode {
namespace {

uint64_t DoubleBits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

// The kit's SYSTEM value is cut at 80 characters, the trailing backslash
// included.
constexpr size_t kSystemRoom = 80;

constexpr const char* kDemoMacros[NodeConfig::kMacroCount] = {
    "@X0FHello from the sysop!",
    "@X0EOne moment please, I am on the other line.",
    "@X0AYour upload has been validated. Thanks!",
    "@X0CPlease keep the message bases on topic.",
    "@X0BNew files arrive every night at 3 am.",
    "@X1FThe sysop is about to break in for a chat.",
    "@X0DTime has been added to your session.",
    "@X09Visit the file areas for the latest doors.",
    "@X0FPress any key to go on...",
    "@X4FThe board goes down for maintenance in 5 minutes.",
    "@X07Welcome back!",
    "@X0ERemember to vote in the weekly poll.",
    "@X0AYour ratio is looking good.",
    "@X0CYour ratio needs some uploads.",
    "@X0BThe chat room is open tonight.",
    "@X0DHappy birthday from everyone here!",
    "@X09Type /Q to quit the door at any time.",
    "@X0FSee you next call!",
    "@X2FNetmail has arrived for you.",
    "@X0EGoodbye for now.",
};

}  // namespace

Text ToText(const std::string& bytes) {
    Text t;
    t.AssignBytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                  static_cast<uint16_t>(bytes.size() > 255 ? 255 : bytes.size()));
    return t;
}

NodeConfig MakeNodeConfig(const std::string& dosDir) {
    NodeConfig config;
    config.setDropFileDir(ToText(dosDir));
    config.setCaptureDir(ToText(dosDir));
    config.setComPort(1);
    config.setStatusFg(15);
    config.setStatusBg(1);
    config.setStatusPagedFg(14);
    const uint8_t levels[NodeConfig::kRankCount] = {10, 20, 50, 80, 100};
    for (uint8_t k = 1; k <= NodeConfig::kRankCount; ++k) config.setRankLevel(k, levels[k - 1]);
    for (uint8_t k = 1; k <= NodeConfig::kMacroCount; ++k) config.setMacro(k, ToText(kDemoMacros[k - 1]));
    return config;
}

DoorInfo MakeSampleCaller() {
    DoorInfo info;
    info.setUserName(ToText("Ada Lindqvist"));
    info.setUserLocation(ToText("Bergen, Norway"));
    info.setConfAccess(ToText("ABCDEF"));
    info.setRatio(3);
    info.setRatioType(1);
    info.setSecurityLevel(50);
    info.setTimesOn(127);
    info.setUploadCount(42);
    info.setDownloadCount(117);
    info.setUploadBytesBits(DoubleBits(5242880.0));
    info.setDownloadBytesBits(DoubleBits(15728640.0));
    info.setByteLimit(2000000);
    info.setMessagesPosted(88);
    info.setMessagesRead(1024);
    info.setTopCpsUpload(3400);
    info.setTopCpsDownload(3650);
    info.setLastDateOn(ToText("12-20-94"));
    info.setLastTimeOn(ToText("21:37"));
    info.setTimeLeftSecs(3600);
    info.setSentBy(ToText("Calling from the fjords at 38400 baud"));
    info.sysopAvailable() = 1;
    info.statusBarOn() = 1;
    info.setGraphics(ToText("ANS"));
    info.localMode() = 1;
    info.setBaudRate(38400);
    return info;
}

bool InitDemoBbs(const std::string& dir, const InitOptions& options, std::string& howToRun, std::string& error) {
    const int node = options.node;
    const std::string& driveRoot = options.driveRoot;
    std::string linuxDir = AbsolutePath(dir);
    if (!IsDirectory(linuxDir) && mkdir(linuxDir.c_str(), 0755) != 0) {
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
    if (system.size() > kSystemRoom) {
        error = "the DOS path " + system + " is longer than the 80 characters the door takes from SYSTEM";
        return false;
    }
    if (dosDir->size() > NodeConfig::kCaptureDirRoom - 1 - 13) {  // room for \TQCAPnnn.CAP
        error = "the DOS path " + *dosDir + " is too long for the capture directory field";
        return false;
    }
    // A node that a caller is on keeps its files.
    LockStatus lock;
    if (!ProbeLock(NodeLockPath(linuxDir, node), lock, error)) return false;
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
    for (const std::string& path : {configPath, dropPath}) {
        struct stat st {};
        if (!options.force && lstat(path.c_str(), &st) == 0) {
            error = linuxDir + " already holds a BBS (" + path.substr(linuxDir.size() + 1) +
                    "); --force writes over its node " + n + " files";
            return false;
        }
    }
    if (!WriteFileAtomically(configPath, config.bytes, NodeConfig::kSize)) {
        error = "cannot write " + configPath + ": " + std::strerror(errno);
        return false;
    }
    if (!WriteFileAtomically(dropPath, info.bytes, DoorInfo::kSize)) {
        error = "cannot write " + dropPath + ": " + std::strerror(errno);
        return false;
    }
    std::string root = AbsolutePath(driveRoot);
    howToRun = "wrote " + configPath + "\n" + "wrote " + dropPath + "\n" + "SYSTEM=" + system + "\n" +
               "HOSTPC_DRIVE_C=" + root + "\n" + "STATS_DIR=" + *dosDir + "\n" + "run: SYSTEM='" + system +
               "' HOSTPC_DRIVE_C='" + root + "' tqstats " + n + " '" + *dosDir + "'\n";
    return true;
}

}  // namespace tqnode
