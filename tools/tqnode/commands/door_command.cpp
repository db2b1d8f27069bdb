// tqnode door FILE (and its first name, door32): runs the door for a caller of
// another BBS. It reads the drop file that BBS wrote (DOOR32.SYS, DOOR.SYS,
// DORINFOx.DEF or CHAIN.TXT), builds CONFIG.<node> and TQDOOR.<node> in a
// work directory, runs the door on the line the BBS handed over (a socket,
// standard input and output, a serial device, or the sysop's console),
// writes back what the BBS reads back, and returns when the door has ended.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "platform/host/cp437.h"
#include "tools/tqnode/base/dos_path.h"
#include "tools/tqnode/base/files.h"
#include "tools/tqnode/base/log_text.h"
#include "tools/tqnode/callers/handed_over_line.h"
#include "tools/tqnode/callers/raw_line.h"
#include "tools/tqnode/callers/telnet_line.h"
#include "tools/tqnode/commands/command_line.h"
#include "tools/tqnode/commands/commands.h"
#include "tools/tqnode/dropfiles/host_drop_files.h"
#include "tools/tqnode/nodes/door_bridge.h"
#include "tools/tqnode/nodes/door_runner.h"
#include "tools/tqnode/nodes/dos_node.h"
#include "tools/tqnode/nodes/handover_bridge.h"
#include "tools/tqnode/nodes/node_files.h"
#include "tools/tqnode/nodes/node_lock.h"
#include "tools/tqnode/nodes/node_log.h"
#include "tools/tqnode/nodes/nodes_in_use.h"

namespace tqnode {
namespace {

struct DoorRun {
    HostDropFile file;
    DoorInfo record;      // the door's drop file as written for it
    LineChoice line;
    std::string work;     // absolute
    std::string door;     // --door
    std::string driveRoot;
    std::string dosExe;   // --dos: the DOS program, DOSBox found
    std::string dosbox;
    TerminalSetting terminal;  // --terminal, --charset
    LockFile* lock = nullptr;
    FILE* sysop = stderr;      // where the notes and the words at the end go when stdout is the caller's
    int Node() const { return file.call.node; }
};

bool SameFile(int a, int b) {
    struct stat sa {}, sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The words at the end: on standard output, unless that is the caller's
// line; then on standard error, unless the host gave the door its caller's
// terminal for that too, then in WORK/tqnode-door.log.
FILE* ReportStream(const DoorRun& run) { return run.line.kind == LineChoice::Kind::Stdio ? run.sysop : stdout; }

// The drop file after the door: the host's file as its format's rule says,
// and the time left told.
int Finish(const DoorRun& run, const DoorInfo& after) {
    if (auto back = WrittenBack(run.file, run.record, after)) {
        if (!WriteFileAtomically(run.file.path, back->data(), back->size())) {
            std::fprintf(stderr, "tqnode: cannot write back %s: %s\n", run.file.path.c_str(), std::strerror(errno));
            return kExitFailure;
        }
    }
    std::fprintf(ReportStream(run), "node %d: %s, %d seconds left%s\n", run.Node(),
                 hostpc::Cp437ToUtf8(run.file.call.name).c_str(), after.timeLeftSecs(),
                 after.carrierLost() ? ", carrier lost" : "");
    return 0;
}

// The Linux door with the line itself: a descriptor it inherits or a device
// it opens (telnet spoken by the door's own line), or, for a local caller, in
// this terminal.
int RunLinuxDoor(const DoorRun& run, const std::optional<DirectLine>& direct) {
    std::string error;
    NodePaths paths;
    if (!PrepareNode(run.work, run.Node(), run.driveRoot, paths, error)) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    if (!WriteDropFile(paths, run.record, error)) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    FileStamp written;
    StampOf(paths.dropFilePath, written);
    DoorLaunch launch;
    launch.doorPath = DefaultDoorPath(run.door);
    launch.node = run.Node();
    launch.systemDir = paths.systemDir;
    launch.statsDir = paths.statsDir;
    launch.driveRoot = run.driveRoot;
    launch.comNumber = paths.comNumber;
    launch.logPath = run.work + "/door" + std::to_string(run.Node()) + ".log";
    BeginNodeLog(launch.logPath, "tqnode door: " + LocalTime(time(nullptr), kLogTimeFormat) + " node " +
                                     std::to_string(run.Node()) + ", " + hostpc::Cp437ToUtf8(run.file.call.name) +
                                     ": " + launch.doorPath);
    launch.lockFd = run.lock->Fd();
    if (MakeNodeDirectory(run.work, run.Node(), error)) launch.consolePath = ConsoleSocketPath(run.work, run.Node());
    else std::fprintf(stderr, "tqnode: %s; the door runs without a console\n", error.c_str());
    int nullLine = -1;
    if (!direct) {
        // A local caller: no line at all; descriptor 3 is only a placeholder
        // the door never opens (localMode). The door is on the sysop's
        // terminal, when there is one.
        nullLine = open("/dev/null", O_RDWR | O_CLOEXEC);
        launch.lineFd = nullLine;
        launch.localScreen = isatty(STDOUT_FILENO) != 0;
    } else {
        launch.lineFd = direct->fd;
        launch.lineDevice = direct->device;
        launch.lineIsTelnet = direct->telnet;
    }
    // A door in this terminal gets the terminal's Ctrl-C; this process
    // waits for it to end in order.
    struct sigaction ignore {}, savedInt {}, savedQuit {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (launch.localScreen) {
        sigaction(SIGINT, &ignore, &savedInt);
        sigaction(SIGQUIT, &ignore, &savedQuit);
    }
    pid_t pid = StartDoor(launch, error);
    if (nullLine >= 0) close(nullLine);
    if (pid < 0) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (launch.localScreen) {
        sigaction(SIGINT, &savedInt, nullptr);
        sigaction(SIGQUIT, &savedQuit, nullptr);
    }
    unlink(launch.consolePath.c_str());  // left behind only by a door that was killed
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "tqnode: the door ended with %s (see %s)\n", DescribeWaitStatus(status).c_str(),
                     launch.logPath.c_str());
        return kExitFailure;
    }
    FileStamp now;
    if (StampOf(paths.dropFilePath, now) && now == written) {
        std::fprintf(stderr, "tqnode: the door did not run (see %s)\n", launch.logPath.c_str());
        return kExitFailure;
    }
    DoorInfo after;
    if (ReadDropFile(paths, after, error)) return Finish(run, after);
    std::fprintf(stderr, "tqnode: %s\n", error.c_str());
    return kExitFailure;
}

// Whether the caller's terminal needs tqnode in the line: not for a BBS
// terminal in code page 437, whose Linux door may have the line itself.
bool ProfileNeedsBridge(const TerminalSetting& setting) {
    return setting.terminal != TerminalKind::Bbs || setting.charset == Charset::Utf8;
}

// The door on a line of its own (the DOS door's serial port a loopback
// connection from DOSBox, the Linux door's a socket pair), bridged to the
// handed-over line with the caller's terminal profile between: through a
// telnet line of ours where the host's telnet session is on it (DOSBox
// speaks no telnet, and a profile must see the door's bytes), raw otherwise.
int RunBridgedDoor(const DoorRun& run, HandedOverLine& line, bool dos) {
    DoorSettings settings;
    settings.bbsDir = run.work;
    settings.driveRoot = run.driveRoot;
    settings.baud = run.record.baudRate();
    settings.dos = dos;
    settings.door = run.door;
    settings.dosExe = run.dosExe;
    settings.dosbox = run.dosbox;
    std::unique_ptr<CallerLine> caller;
    if (line.Telnet()) caller = std::make_unique<TelnetLine>(run.terminal);
    else caller = std::make_unique<RawLine>(run.terminal);
    HandoverOutcome outcome;
    std::string error;
    if (!BridgeHandedOverCaller(settings, run.Node(), run.lock->Fd(), run.record, line, *caller, outcome, error)) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    if (!outcome.ending.haveRecord) {
        std::fprintf(stderr, "tqnode: the %s door ended: %s%s%s (see %s/logs/node%d.log)\n", dos ? "DOS" : "Linux",
                     outcome.ending.how.c_str(), outcome.ending.error.empty() ? "" : ": ",
                     outcome.ending.error.c_str(), run.work.c_str(), run.Node());
        return kExitFailure;
    }
    return Finish(run, outcome.ending.record);
}

// The line the drop file names, with the sysop's --com devices: nothing,
// with the reason, when it names one that cannot be had.
std::optional<LineChoice> LineFromFile(const HostDropFile& file, const std::map<int, std::string>& devices,
                                       std::string& error) {
    const FileLine& l = file.call.line;
    LineChoice choice;
    switch (l.kind) {
    case FileLine::Kind::Local:
        choice.kind = LineChoice::Kind::Local;
        return choice;
    case FileLine::Kind::Handle:
        choice.kind = LineChoice::Kind::Descriptor;
        choice.fd = l.handle;
        choice.telnet = l.telnet;
        return choice;
    case FileLine::Kind::Stdio:
        choice.kind = LineChoice::Kind::Stdio;
        choice.telnet = l.telnet;
        return choice;
    case FileLine::Kind::Unnamed:
        error = file.text.FileName() + " puts the caller on a line it does not name: --line fd:N, stdio or "
                                       "device:PATH says which";
        return std::nullopt;
    case FileLine::Kind::Serial:
        if (auto device = devices.find(l.comPort); device != devices.end()) {
            choice.kind = LineChoice::Kind::Device;
            choice.device = device->second;
            return choice;
        }
        error = file.text.FileName() + " puts the caller on COM" + std::to_string(l.comPort) + ", and no --com " +
                std::to_string(l.comPort) +
                "=DEVICE names its serial device; a caller on a socket or on the door's standard input and "
                "output: --line fd:N or --line stdio";
        return std::nullopt;
    }
    return std::nullopt;
}

int RunDoorCommand(const char* name, const std::vector<std::string>& args) {
    std::string given, door, work, driveRoot, dosExe;
    bool dos = false;
    const char* drive = getenv("HOSTPC_DRIVE_C");
    driveRoot = drive && *drive ? drive : "/";
    CommandLine line(name,
                     "Runs the door for a caller of another BBS, as that BBS describes the call in its drop file\n"
                     "(DOOR32.SYS, DOOR.SYS, DORINFOx.DEF or CHAIN.TXT), on the line it hands over, and returns\n"
                     "when the door has ended; DOOR.SYS gets the time left written back. A local caller gets the\n"
                     "door in this terminal; every Linux door offers its console (tqnode console).");
    line.Argument("PATH", given, "the drop file (found without regard to case), or its directory").Required();
    std::optional<DropFileFormat> format;
    line.Custom("--format", "door32|doorsys|dorinfo|chain", "by the name, else by the content",
                "which drop file PATH is", [&format](const std::string& value, std::string& problem) {
                    DropFileFormat f;
                    if (!ParseDropFileFormat(value, f)) {
                        problem = "takes door32, doorsys, dorinfo or chain";
                        return false;
                    }
                    format = f;
                    return true;
                });
    std::optional<LineChoice> lineChoice;
    line.Custom("--line", "local|stdio|fd:N|device:PATH", "as the drop file says",
                "the caller's line: the sysop's console, this program's standard input and output, an inherited "
                "descriptor (fd:N,telnet when the host's telnet session is on it), a serial device",
                [&lineChoice](const std::string& value, std::string& problem) {
                    LineChoice c;
                    if (!ParseLineChoice(value, c, problem)) return false;
                    lineChoice = c;
                    return true;
                });
    std::map<int, std::string> devices;
    line.Custom("--com", "N=DEVICE", "none",
                "the serial device of the host's COMn (COM1: in the drop file), for a caller on a serial line; "
                "may be given for several ports",
                [&devices](const std::string& value, std::string& problem) {
                    size_t equals = value.find('=');
                    long port = 0;
                    if (equals == std::string::npos || equals + 1 == value.size() ||
                        !ParseWholeNumber(value.substr(0, equals), 1, 255, port)) {
                        problem = "takes N=DEVICE, N from 1 to 255 (1=/dev/ttyS0)";
                        return false;
                    }
                    devices[static_cast<int>(port)] = value.substr(equals + 1);
                    return true;
                });
    int node = 0;
    line.Number("--node", "N", 1, 255, node, "the node, for a drop file that does not tell it (CHAIN.TXT, "
                                             "DORINFO1.DEF written on every node)")
        .Default("as the drop file says");
    ReadSettings settings;
    line.Custom("--dorinfo-ansi", "1|2", "1", "the DORINFOx.DEF graphics number that means ANSI",
                [&settings](const std::string& value, std::string& problem) {
                    if (value != "1" && value != "2") {
                        problem = "takes 1 or 2";
                        return false;
                    }
                    settings.dorinfoAnsi = value[0] - '0';
                    return true;
                });
    line.Custom("--door32-time", "minutes|seconds", "minutes", "the unit the host writes DOOR32.SYS's time left in",
                [&settings](const std::string& value, std::string& problem) {
                    if (value != "minutes" && value != "seconds") {
                        problem = "takes minutes or seconds";
                        return false;
                    }
                    settings.door32Seconds = value == "seconds";
                    return true;
                });
    bool statusBar = true;
    line.Custom("--status-bar", "on|off", "on",
                "the sysop's two-line status bar on the door's local screen (the caller never sees it)",
                [&statusBar](const std::string& value, std::string& problem) {
                    if (value != "on" && value != "off") {
                        problem = "takes on or off";
                        return false;
                    }
                    statusBar = value == "on";
                    return true;
                });
    line.Text("--door", "PATH", door, "the Linux door program").Default("$TQSTATS, else tqstats beside tqnode");
    line.Switch("--dos", dos, "run the DOS door (TQSTATS.EXE) in DOSBox, for a caller on a line");
    line.Text("--dos-exe", "PATH", dosExe, "the DOS door for --dos").Default(kDosExePlaces);
    line.Text("--work", "DIR", work, "where CONFIG.<node> and TQDOOR.<node> go").Default("the file's directory");
    line.Text("--drive-c", "ROOT", driveRoot, "the Linux directory the door's drive C: stands for")
        .Default("$HOSTPC_DRIVE_C, else /");
    TerminalSetting terminal;
    line.Custom("--terminal", "auto|bbs|xterm", "auto",
                "the caller's terminal: a BBS terminal (bytes as the door sends them) or an xterm; auto by the "
                "terminal type a telnet caller tells, else by asking the terminal",
                [&terminal](const std::string& value, std::string& problem) {
                    if (ParseTerminalKind(value, terminal.terminal)) return true;
                    problem = "takes auto, bbs or xterm";
                    return false;
                });
    line.Custom("--charset", "auto|cp437|utf8", "auto", "what the caller's terminal is sent: auto as the terminal has it",
                [&terminal](const std::string& value, std::string& problem) {
                    if (ParseCharset(value, terminal.charset)) return true;
                    problem = "takes auto, cp437 or utf8";
                    return false;
                });
    if (auto exit = line.Parse(args)) return *exit;
    std::string error;
    auto path = FindHostDropFile(given, format, node, error);
    if (!path) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    auto file = ReadHostDropFile(*path, format, node, settings, error);
    if (!file) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitUsage;
    }
    DoorRun run{std::move(*file), {}, {}, {}, door, driveRoot, {}, {}, terminal, nullptr};
    if (lineChoice) {
        run.line = *lineChoice;
    } else if (auto fromFile = LineFromFile(run.file, devices, error)) {
        run.line = *fromFile;
    } else {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitUsage;
    }
    const bool local = run.line.kind == LineChoice::Kind::Local;
    run.record = HostCallRecord(run.file.call);
    run.record.localMode() = local ? 1 : 0;  // the line decides, whatever the file said
    run.record.statusBarOn() = statusBar ? 1 : 0;
    std::unique_ptr<HandedOverLine> handedOver;
    if (!local) {
        handedOver = MakeHandedOverLine(run.line, run.record.baudRate(), error);
        if (!handedOver) {
            std::fprintf(stderr, "tqnode: %s\n", error.c_str());
            return kExitFailure;
        }
    }
    if (dos) {
        if (local) {
            std::fprintf(stderr, "tqnode: --dos is for a caller on a line: DOSBox shows no screen in a terminal, so "
                                 "a local caller gets the Linux door\n");
            return kExitUsage;
        }
        if (!FindDosDoor(dosExe, run.dosbox, run.dosExe, error)) {
            std::fprintf(stderr, "tqnode: %s\n", error.c_str());
            return kExitFailure;
        }
    }
    if (work.empty()) work = DirectoryOf(run.file.path);
    run.work = AbsolutePath(work);
    if (!MakeDirectories(run.work)) {
        std::fprintf(stderr, "tqnode: cannot create %s: %s\n", run.work.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> sysopLog(nullptr, fclose);
    if (run.line.kind == LineChoice::Kind::Stdio && SameFile(STDOUT_FILENO, STDERR_FILENO)) {
        // Never through a symlink, as every log of tqnode's.
        int logFd = open((run.work + "/tqnode-door.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                         0640);
        if (logFd >= 0) {
            sysopLog.reset(fdopen(logFd, "a"));
            if (!sysopLog) close(logFd);
        }
        if (sysopLog) run.sysop = sysopLog.get();
    }
    for (const std::string& note : run.file.call.notes) std::fprintf(run.sysop, "tqnode: %s\n", note.c_str());
    // The node's files are this run's alone while its door runs.
    LockFile lock;
    std::string lockPath = NodeLockPath(run.work, run.Node());
    switch (lock.TryClaim(lockPath, error)) {
    case LockFile::Claim::Claimed:
        break;
    case LockFile::Claim::Held: {
        LockStatus holder;
        ProbeLock(lockPath, holder, error);
        const std::string* pid = holder.Find("pid");
        const std::string* program = holder.Find("program");
        std::fprintf(stderr, "tqnode: node %d in %s is in use%s\n", run.Node(), run.work.c_str(),
                     pid ? (" (pid " + *pid + (program ? ", " + *program : std::string()) + ")").c_str() : "");
        return kExitFailure;
    }
    case LockFile::Claim::Failed:
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    LockFacts facts = {{"pid", std::to_string(getpid())},
                       {"program", std::string("tqnode ") + name},
                       {"user", hostpc::Cp437ToUtf8(run.file.call.name)},
                       {"since", LocalTime(time(nullptr), kLogTimeFormat)}};
    AddDoorFacts(facts, dos ? NodeKind::Dos : NodeKind::Linux, run.record.timeLeftSecs(), time(nullptr));
    if (!lock.Describe(facts, error)) std::fprintf(stderr, "tqnode: %s\n", error.c_str());
    run.lock = &lock;
    signal(SIGPIPE, SIG_IGN);
    if (local) return RunLinuxDoor(run, std::nullopt);
    auto direct = handedOver->Direct();
    if (!dos && direct && !ProfileNeedsBridge(run.terminal)) return RunLinuxDoor(run, direct);
    return RunBridgedDoor(run, *handedOver, dos);
}

}  // namespace

int CommandDoor(const std::vector<std::string>& args) { return RunDoorCommand("door", args); }
int CommandDoor32(const std::vector<std::string>& args) { return RunDoorCommand("door32", args); }

}  // namespace tqnode
