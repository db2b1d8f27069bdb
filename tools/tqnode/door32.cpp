// tqnode door32 PATH/door32.sys: runs the door for a caller of another BBS.
// It builds CONFIG.<node> and TQDOOR.<node> in a work directory from the
// DOOR32.SYS the BBS wrote, runs the door on the line the BBS handed over
// (its descriptor), and returns when the door has ended.
#include "tools/tqnode/door32.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/tqnode/command_line.h"
#include "tools/tqnode/commands.h"
#include "tools/tqnode/demo_bbs.h"
#include "tools/tqnode/door_runner.h"
#include "tools/tqnode/dos_path.h"
#include "tools/tqnode/files.h"
#include "tools/tqnode/node_files.h"
#include "tools/tqnode/nodes_in_use.h"
#include "tools/tqnode/session_log.h"
#include "platform/host/cp437.h"
#include "tools/tqnode/node_lock.h"

namespace tqnode {
namespace {

constexpr int kDoor32Lines = 11;

// Accepts an optional minus sign followed by digits; a lone "-", a plus sign or an inner space
// gives nothing. The cap of 12 characters keeps std::stoll from throwing on overflow, since twelve
// digits fit a long long with ease.
std::optional<long long> WholeNumber(const std::string& text) {
    if (text.empty() || text.size() > 12) return std::nullopt;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (size_t k = i; k < text.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(text[k]))) return std::nullopt;
    return std::stoll(text);
}

// Strips spaces and tabs at both ends. Once a first kept character is found, a last one exists
// too, so the length cannot wrap.
std::string Trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Control bytes have no place in a name.
std::string PrintableOnly(const std::string& text) {
    std::string out;
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
    return out;
}

// Folds byte by byte through unsigned char, because std::tolower is undefined for negative char
// values such as bytes above 0x7F.
std::string Lower(const std::string& text) {
    std::string out;
    for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns the first regular file whose name matches without regard to case. If a directory holds
// both DOOR32.SYS and door32.sys, the order of readdir decides. stat follows symbolic links, so a
// link to a regular file counts, while a directory of that name is passed over.
std::optional<std::string> FindInDirectory(const std::string& dir, const std::string& name) {
    DIR* d = opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> found;
    std::string wanted = Lower(name);
    while (dirent* e = readdir(d)) {
        if (Lower(e->d_name) == wanted) {
            // For the root directory the prefix is dropped, so the result is "/door32.sys" and not
            // "//door32.sys".
            std::string path = (dir == "/" ? "" : dir) + "/" + e->d_name;
            struct stat st {};
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                found = path;
                break;
            }
        }
    }
    closedir(d);
    return found;
}

}  // namespace

// Works in three steps: split into lines, check the numeric lines against a table, then copy the
// names. The first failure fills error and returns nothing, so a caller does not see a half-read
// record. Lines past the eleventh are ignored.
std::optional<Door32> ParseDoor32(const std::string& content, std::string& error) {
    std::vector<std::string> lines;
    std::string current;
    for (char c : content) {
        if (c == '\n') {
            lines.push_back(current);
            current.clear();
        } else if (c != '\r') {
            current += c;
        }
    }
    // A last line without a newline still counts, which lets a file that ends right after the node
    // number pass.
    if (!current.empty()) lines.push_back(current);
    if (lines.size() < kDoor32Lines) {
        error = "door32.sys has " + std::to_string(lines.size()) + " lines; it needs 11";
        return std::nullopt;
    }
    for (std::string& l : lines) l = Trimmed(l);
    struct NumberLine {
        int line;  // 1-based
        const char* what;
        long long minimum, maximum;
        int Door32::*field;
    };
    // The bounds also make the later cast to int sound: the largest is 1 << 30. Minutes stop at 1
    // << 20, so the conversion to seconds in CommandDoor32, at most 62914560, fits an int as well.
    const NumberLine numbers[] = {
        {1, "comm type", 0, 2, &Door32::commType},
        {2, "line handle", -1, 1 << 20, &Door32::handle},
        {3, "baud rate", 0, 1LL << 30, &Door32::baud},
        {8, "security level", 0, 1LL << 30, &Door32::securityLevel},
        {9, "minutes left", -(1LL << 20), 1LL << 20, &Door32::minutesLeft},
        {10, "emulation", 0, 4, &Door32::emulation},
        {11, "node number", 1, 255, &Door32::node},
    };
    Door32 d;
    for (const NumberLine& n : numbers) {
        auto value = WholeNumber(lines[n.line - 1]);
        if (!value || *value < n.minimum || *value > n.maximum) {
            error = "door32.sys line " + std::to_string(n.line) + " (" + n.what + ") must be a whole number from " +
                    std::to_string(n.minimum) + " to " + std::to_string(n.maximum) + ", got \"" + lines[n.line - 1] +
                    "\"";
            return std::nullopt;
        }
        // Stores through the pointer to member, so a further numeric line needs just a table row
        // and an int field in Door32.
        d.*n.field = static_cast<int>(*value);
    }
    if (d.commType != 0 && d.handle < 0) {
        error = "door32.sys line 2: a serial or telnet caller needs the line's handle";
        return std::nullopt;
    }
    if (d.securityLevel > 255) d.securityLevel = 255;  // the drop file holds one byte
    d.bbsName = lines[3];
    d.realName = PrintableOnly(lines[5]);
    d.alias = PrintableOnly(lines[6]);
    return d;
}

// Tries the path as it stands first. If nothing is there, it searches the parent directory for the
// last component without regard to case: "/bbs/n1/DOOR32.SYS" can find "/bbs/n1/door32.sys". The
// directories in the path must match exactly.
std::optional<std::string> FindDoor32File(const std::string& given) {
    struct stat st {};
    if (stat(given.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return FindInDirectory(given, "door32.sys");
        if (S_ISREG(st.st_mode)) return given;
    }
    size_t slash = given.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : given.substr(0, slash));
    return FindInDirectory(dir, given.substr(slash == std::string::npos ? 0 : slash + 1));
}

// The order matters here: read and check the drop file, claim the node's lock, write the node's
// files, start the door, wait for it. Failures before the claim leave the node's files untouched,
// though the work directory may have been created by then.
int CommandDoor32(const std::vector<std::string>& args) {
    std::string given, door, work, driveRoot;
    const char* drive = getenv("HOSTPC_DRIVE_C");
    // An environment value that is set but empty counts as unset. Parse can still replace this
    // with --drive-c.
    driveRoot = drive && *drive ? drive : "/";
    CommandLine line("door32", "Runs the door for a caller of another BBS, as that BBS describes the call in its\n"
                               "DOOR32.SYS, and returns when the door has ended.");
    line.Argument("PATH", given, "the DOOR32.SYS (found without regard to case), or its directory").Required();
    line.Text("--door", "PATH", door, "the door program").Default("$TQSTATS, else tqstats beside tqnode");
    line.Text("--work", "DIR", work, "where CONFIG.<node> and TQDOOR.<node> go").Default("the file's directory");
    line.Text("--drive-c", "ROOT", driveRoot, "the Linux directory the door's drive C: stands for");
    if (auto exit = line.Parse(args)) return *exit;
    auto path = FindDoor32File(given);
    if (!path) {
        std::fprintf(stderr, "tqnode: no door32.sys at %s\n", given.c_str());
        return kExitFailure;
    }
    std::string content, error;
    if (!ReadWholeFile(*path, content)) {
        std::fprintf(stderr, "tqnode: cannot read %s: %s\n", path->c_str(), std::strerror(errno));
        return kExitFailure;
    }
    auto d = ParseDoor32(content, error);
    if (!d) {
        std::fprintf(stderr, "tqnode: %s: %s\n", path->c_str(), error.c_str());
        return kExitUsage;
    }
    if (work.empty()) {
        size_t slash = path->find_last_of('/');
        // Keeps one character when the only slash is the leading one, so "/door32.sys" gives "/"
        // and not an empty directory.
        work = slash == std::string::npos ? "." : path->substr(0, slash == 0 ? 1 : slash);
    }
    work = AbsolutePath(work);
    if (!MakeDirectories(work)) {
        std::fprintf(stderr, "tqnode: cannot create %s: %s\n", work.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    // F_GETFD fails on a descriptor that is not open, so a BBS that did not let the door's line be
    // inherited is reported here, before any node file is written. A local caller is exempt, as
    // its handle means nothing.
    if (d->commType != 0 && fcntl(d->handle, F_GETFD) < 0) {
        std::fprintf(stderr, "tqnode: the line handle %d of door32.sys is not open in this process\n", d->handle);
        return kExitFailure;
    }
    // The node's files are this run's alone while its door runs.
    std::string name = d->alias.empty() ? d->realName : d->alias;
    // Cut before the lock facts and the record are made, so both carry the same name.
    if (name.size() > DoorInfo::kUserNameRoom - 1) name.resize(DoorInfo::kUserNameRoom - 1);
    LockFile lock;
    std::string lockPath = NodeLockPath(work, d->node);
    switch (lock.TryClaim(lockPath, error)) {
    case LockFile::Claim::Claimed:
        break;
    case LockFile::Claim::Held: {
        LockStatus holder;
        // Probes the lock merely to word the message. The holder may have recorded no pid or
        // program, so each part is added only if found. The temporary string behind c_str() lives
        // until the fprintf call is complete.
        ProbeLock(lockPath, holder, error);
        const std::string* pid = holder.Find("pid");
        const std::string* program = holder.Find("program");
        std::fprintf(stderr, "tqnode: node %d in %s is in use%s\n", d->node, work.c_str(),
                     pid ? (" (pid " + *pid + (program ? ", " + *program : std::string()) + ")").c_str() : "");
        return kExitFailure;
    }
    case LockFile::Claim::Failed:
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    LockFacts facts = {{"pid", std::to_string(getpid())},
                       {"program", "tqnode door32"},
                       {"user", hostpc::Cp437ToUtf8(name)},
                       {"since", LocalTime(time(nullptr), "%Y-%m-%dT%H:%M:%S%z")}};
    AddDoorFacts(facts, NodeKind::Linux, d->minutesLeft * 60, time(nullptr));
    // The claim already stands at this point, so a failure to write the facts is reported and the
    // run goes on.
    if (!lock.Describe(facts, error))
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
    NodePaths paths;
    if (!PrepareNode(work, d->node, driveRoot, paths, error)) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    DoorInfo record = MakeSampleCaller();  // the board's defaults for what DOOR32.SYS does not say
    record.setUserName(ToText(name));
    record.setUserLocation(ToText(""));  // DOOR32.SYS does not tell it
    // The cast loses nothing: ParseDoor32 refuses negative levels and caps high ones at 255.
    record.setSecurityLevel(static_cast<uint8_t>(d->securityLevel));
    // The record counts seconds: 45 minutes become 2700. Negative minutes are accepted by the
    // parser and stay negative.
    record.setTimeLeftSecs(d->minutesLeft * 60);
    record.setGraphics(ToText(d->emulation == 0 ? "ASC" : "ANS"));
    record.localMode() = d->commType == 0 ? 1 : 0;
    // A baud rate of 0 is valid in the file, and the record then gets 38400.
    record.setBaudRate(d->baud > 0 ? d->baud : 38400);
    // Clears the sample caller's statistics, such as 127 calls, which would otherwise be shown as
    // this caller's. The constants are byte offsets into the record, and each field cleared here
    // is four bytes wide.
    for (auto field : {DoorInfo::kTimesOn, DoorInfo::kUploadCount, DoorInfo::kDownloadCount, DoorInfo::kByteLimit,
                       DoorInfo::kMessagesPosted, DoorInfo::kMessagesRead, DoorInfo::kTopCpsUpload,
                       DoorInfo::kTopCpsDownload})
        std::memset(record.bytes + field, 0, 4);  // unknown to the other BBS
    // These setters take the bit pattern of a double, and all bits zero is 0.0.
    record.setUploadBytesBits(0);
    record.setDownloadBytesBits(0);
    record.setLastDateOn(ToText(""));
    record.setLastTimeOn(ToText(""));
    record.setSentBy(ToText(""));
    if (!WriteDropFile(paths, record, error)) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    FileStamp written;
    // Taken after the write and before the start, so that a later difference can come from the
    // door's own write. Moving it would defeat the comparison after the wait.
    StampOf(paths.dropFilePath, written);
    DoorLaunch launch;
    launch.doorPath = DefaultDoorPath(door);
    launch.node = d->node;
    launch.systemDir = paths.systemDir;
    launch.statsDir = paths.statsDir;
    launch.driveRoot = driveRoot;
    launch.comNumber = paths.comNumber;
    launch.lineIsTelnet = d->commType == 2;
    launch.logPath = work + "/door" + std::to_string(d->node) + ".log";
    launch.lockFd = lock.Fd();
    int nullLine = -1;
    if (d->commType == 0) {
        // A local caller: no line at all; descriptor 3 is only a placeholder
        // the door never opens (localMode).
        nullLine = open("/dev/null", O_RDWR | O_CLOEXEC);
        launch.lineFd = nullLine;
    } else {
        launch.lineFd = d->handle;
    }
    // With SIGPIPE ignored, a write to a closed pipe returns an error instead of ending this
    // process.
    signal(SIGPIPE, SIG_IGN);
    pid_t pid = StartDoor(launch, error);
    // The child got its own copy at the fork, so the parent's can go whether or not the start
    // worked.
    if (nullLine >= 0) close(nullLine);
    if (pid < 0) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    int status = 0;
    // Waits again only when a signal interrupted the call.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that could not set up its descriptors or execute the door lands here too, as
    // exit-126 or exit-127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "tqnode: the door ended with %s (see %s)\n", DescribeWaitStatus(status).c_str(),
                     launch.logPath.c_str());
        return kExitFailure;
    }
    FileStamp now;
    // Exit code 0 alone is not taken as proof of a run: an unchanged stamp means the drop file was
    // not rewritten.
    if (StampOf(paths.dropFilePath, now) && now == written) {
        std::fprintf(stderr, "tqnode: the door did not run (see %s)\n", launch.logPath.c_str());
        return kExitFailure;
    }
    DoorInfo after;
    // The summary is optional; if the file cannot be read back, the command still returns 0.
    if (ReadDropFile(paths, after, error))
        std::printf("node %d: %s, %d seconds left%s\n", d->node, name.c_str(), after.timeLeftSecs(),
                    after.carrierLost() ? ", carrier lost" : "");
    return 0;
}

}  // namespace tqnode
