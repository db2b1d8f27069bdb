// tqnode door32 PATH/door32.sys: runs the door for a caller of another BBS.
// It builds CONFIG.<node> and TQDOOR.<node> in a work directory from the
// DOOR32.SYS the BBS wrote, runs the door on the line the BBS handed over
// (its descriptor), and returns when the door has ended.
#include "tools/tqnode/dropfiles/door32_sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <poll.h>

#include "tools/tqnode/commands/command_line.h"
#include "tools/tqnode/commands/commands.h"
#include "tools/tqnode/dropfiles/default_records.h"
#include "tools/tqnode/nodes/door_bridge.h"
#include "tools/tqnode/nodes/door_runner.h"
#include "tools/tqnode/nodes/dos_node.h"
#include "tools/tqnode/callers/telnet_line.h"
#include "tools/tqnode/base/dos_path.h"
#include "tools/tqnode/base/files.h"
#include "tools/tqnode/nodes/node_files.h"
#include "tools/tqnode/nodes/nodes_in_use.h"
#include "tools/tqnode/base/log_text.h"
#include "tools/tqnode/nodes/node_log.h"
#include "platform/host/cp437.h"
#include "tools/tqnode/nodes/node_lock.h"

namespace tqnode {
namespace {

volatile sig_atomic_t g_stopSignal = 0;
int g_wakePipe[2] = {-1, -1};

void OnSignal(int signal) {
    if (signal != SIGCHLD) g_stopSignal = signal;
    int saved = errno;
    char byte = 0;
    ssize_t ignored = write(g_wakePipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

struct Door32Run {
    Door32 d;
    std::string name;     // CP437, as in the drop file
    std::string work;     // absolute
    std::string door;     // --door
    std::string driveRoot;
    std::string dosExe;   // --dos: the DOS program, DOSBox found
    std::string dosbox;
    TerminalSetting terminal;  // --terminal, --charset
    LockFile* lock = nullptr;
};

int Report(const DoorInfo& after, const Door32Run& run) {
    std::printf("node %d: %s, %d seconds left%s\n", run.d.node, run.name.c_str(), after.timeLeftSecs(),
                after.carrierLost() ? ", carrier lost" : "");
    return 0;
}

// The Linux door on the handed-over line itself (telnet spoken by the
// door's line for comm type 2), or, for a local caller, in this terminal.
int RunLinuxDoor(const Door32Run& run) {
    std::string error;
    NodePaths paths;
    if (!PrepareNode(run.work, run.d.node, run.driveRoot, paths, error)) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    if (!WriteDropFile(paths, Door32DropFile(run.d), error)) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    FileStamp written;
    StampOf(paths.dropFilePath, written);
    DoorLaunch launch;
    launch.doorPath = DefaultDoorPath(run.door);
    launch.node = run.d.node;
    launch.systemDir = paths.systemDir;
    launch.statsDir = paths.statsDir;
    launch.driveRoot = run.driveRoot;
    launch.comNumber = paths.comNumber;
    launch.lineIsTelnet = run.d.commType == 2;
    launch.logPath = run.work + "/door" + std::to_string(run.d.node) + ".log";
    BeginNodeLog(launch.logPath, "tqnode door32: " + LocalTime(time(nullptr), kLogTimeFormat) + " node " +
                                     std::to_string(run.d.node) + ", " + run.name + ": " + launch.doorPath);
    launch.lockFd = run.lock->Fd();
    if (MakeNodeDirectory(run.work, run.d.node, error)) launch.consolePath = ConsoleSocketPath(run.work, run.d.node);
    else std::fprintf(stderr, "tqnode: %s; the door runs without a console\n", error.c_str());
    int nullLine = -1;
    if (run.d.commType == 0) {
        // A local caller: no line at all; descriptor 3 is only a placeholder
        // the door never opens (localMode). The door is on the sysop's
        // terminal, when there is one.
        nullLine = open("/dev/null", O_RDWR | O_CLOEXEC);
        launch.lineFd = nullLine;
        launch.localScreen = isatty(STDOUT_FILENO) != 0;
    } else {
        launch.lineFd = run.d.handle;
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
    if (ReadDropFile(paths, after, error)) return Report(after, run);
    std::fprintf(stderr, "tqnode: %s\n", error.c_str());
    return kExitFailure;
}

// Whether the caller's terminal needs tqnode in the line: not for a BBS
// terminal in code page 437, whose Linux door may have the handle itself.
bool ProfileNeedsBridge(const TerminalSetting& setting) {
    return setting.terminal != TerminalKind::Bbs || setting.charset == Charset::Utf8;
}

// Before the door: a telnet caller is asked for its terminal type, which
// chooses the profile for --terminal auto; a second for the client to
// answer, three more for the type it promised. What it types meanwhile is
// kept for the door. False when the caller went.
bool AskTerminalType(int caller, TelnetLine& telnet, std::string& typed) {
    using Clock = std::chrono::steady_clock;
    telnet.Start();
    const Clock::time_point asked = Clock::now();
    while (telnet.TerminalType().empty() && !telnet.TerminalTypeRefused()) {
        std::string& out = telnet.Output();
        while (!out.empty()) {
            ssize_t n = write(caller, out.data(), out.size());
            if (n <= 0) break;  // the rest with the next round
            out.erase(0, static_cast<size_t>(n));
        }
        Clock::time_point until = asked + std::chrono::seconds(telnet.AwaitingTerminalType() ? 4 : 1);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd fd{caller, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
        if (poll(&fd, 1, static_cast<int>(left)) <= 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        uint8_t bytes[4096];
        ssize_t n = read(caller, bytes, sizeof bytes);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
        if (n > 0 && !telnet.Receive(bytes, static_cast<size_t>(n), typed)) return false;
    }
    return true;
}

// The door on a line of its own (the DOS door's serial port a loopback
// connection from DOSBox, the Linux door's a socket pair) bridged here to the
// handed-over line, with the caller's terminal profile between them: raw for
// a serial caller, through a telnet line of ours for comm type 2 (DOSBox
// speaks no telnet, and a profile must see the door's bytes). The
// descriptor's flags are given back as they were, so the BBS keeps its caller.
int RunBridgedDoor(const Door32Run& run, bool dos) {
    const int caller = run.d.handle;
    const int savedFlags = fcntl(caller, F_GETFL);
    fcntl(caller, F_SETFL, savedFlags | O_NONBLOCK);
    struct FlagsBack {
        int fd, flags;
        ~FlagsBack() { fcntl(fd, F_SETFL, flags); }
    } flagsBack{caller, savedFlags};

    if (pipe2(g_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return kExitFailure;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);

    DoorSettings settings;
    settings.bbsDir = run.work;
    settings.driveRoot = run.driveRoot;
    settings.baud = run.d.baud > 0 ? run.d.baud : 38400;
    settings.dos = dos;
    settings.door = run.door;
    settings.dosExe = run.dosExe;
    settings.dosbox = run.dosbox;
    // The caller's side. The other BBS has negotiated with a telnet caller;
    // only --terminal auto asks it anything more.
    std::optional<TelnetLine> telnet;
    std::optional<TerminalProfile> raw;
    std::string early;  // typed while the terminal type was asked
    bool callerGone = false, stopSent = false;
    if (run.d.commType == 2) {
        telnet.emplace(run.terminal);
        if (run.terminal.terminal == TerminalKind::Auto && !AskTerminalType(caller, *telnet, early)) callerGone = true;
        telnet->LockProfile();
    } else {
        raw.emplace(ChooseProfile(run.terminal, ""));  // no terminal type to be had
        raw->ForDoor();
    }
    DoorBridge bridge;
    std::string how, error;
    if (!bridge.Start(settings, run.d.node, run.lock->Fd(), Door32DropFile(run.d), how, error)) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    bridge.Input() += early;
    if (callerGone) bridge.CloseLine();
    std::string toCaller;
    if (telnet) toCaller.swap(telnet->Output());
    using Clock = std::chrono::steady_clock;
    Clock::time_point drainUntil{};
    while (true) {
        if (g_stopSignal && !stopSent) {
            bridge.Terminate();
            stopSent = true;
        }
        int status = 0;
        if (!bridge.HasExited() && waitpid(bridge.Pid(), &status, WNOHANG) == bridge.Pid()) {
            bridge.Exited(status);
            if (bridge.LineListenFd() >= 0) bridge.AcceptLine(!callerGone);
            drainUntil = Clock::now() + std::chrono::seconds(5);
        }
        if (bridge.HasExited() && (bridge.LineFd() < 0 || Clock::now() >= drainUntil)) break;
        std::vector<pollfd> fds = {{g_wakePipe[0], POLLIN, 0}};
        if (!callerGone)
            fds.push_back({caller, static_cast<short>((bridge.Input().size() < 16384 ? POLLIN : 0) |
                                                      (toCaller.empty() ? 0 : POLLOUT)), 0});
        if (bridge.LineListenFd() >= 0) fds.push_back({bridge.LineListenFd(), POLLIN, 0});
        if (bridge.LineFd() >= 0)
            fds.push_back({bridge.LineFd(), static_cast<short>((toCaller.size() < 65536 || callerGone ? POLLIN : 0) |
                                                               (bridge.Input().empty() ? 0 : POLLOUT)), 0});
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
        char drain[64];
        while (read(g_wakePipe[0], drain, sizeof drain) > 0) {
        }
        if (bridge.LineListenFd() >= 0) bridge.AcceptLine(!callerGone);
        if (!callerGone) {
            uint8_t bytes[4096];
            ssize_t n = read(caller, bytes, sizeof bytes);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                callerGone = true;  // the caller hung up: DOSBox's line drops, the door sees no carrier
                bridge.CloseLine();
            } else if (n > 0) {
                std::string typed;
                if (telnet) {
                    if (!telnet->Receive(bytes, static_cast<size_t>(n), typed)) callerGone = true;
                    toCaller += telnet->Output();
                    telnet->Output().clear();
                } else {
                    raw->FromCaller(std::string_view(reinterpret_cast<char*>(bytes), static_cast<size_t>(n)), typed);
                }
                bridge.Input() += typed;
            }
        }
        if (bridge.LineFd() >= 0) {
            bridge.WriteInput();
            std::string output;
            if (bridge.ReadOutput(output) == DoorBridge::ReadResult::Data && !callerGone) {
                if (telnet) {
                    telnet->Send(output);
                    toCaller += telnet->Output();
                    telnet->Output().clear();
                } else {
                    raw->ToCaller(output, toCaller);
                }
            }
        }
        while (!callerGone && !toCaller.empty()) {
            ssize_t n = write(caller, toCaller.data(), toCaller.size());
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            if (n <= 0) {
                callerGone = true;
                bridge.CloseLine();
                break;
            }
            toCaller.erase(0, static_cast<size_t>(n));
        }
    }
    if (!bridge.HasExited()) {  // stopped before DOSBox ended
        bridge.Kill();
        int status = 0;
        waitpid(bridge.Pid(), &status, 0);
        bridge.Exited(status);
    }
    // The last of the screen to a caller who is still there.
    fcntl(caller, F_SETFL, savedFlags & ~O_NONBLOCK);
    while (!callerGone && !toCaller.empty()) {
        ssize_t n = write(caller, toCaller.data(), toCaller.size());
        if (n <= 0) break;
        toCaller.erase(0, static_cast<size_t>(n));
    }
    DoorEnding ending = bridge.Finish(callerGone);
    if (!ending.haveRecord) {
        std::fprintf(stderr, "tqnode: the %s door ended: %s%s%s (see %s/logs/node%d.log)\n", dos ? "DOS" : "Linux",
                     ending.how.c_str(), ending.error.empty() ? "" : ": ", ending.error.c_str(), run.work.c_str(),
                     run.d.node);
        return kExitFailure;
    }
    return Report(ending.record, run);
}

}  // namespace

int CommandDoor32(const std::vector<std::string>& args) {
    std::string given, door, work, driveRoot, dosExe;
    bool dos = false;
    const char* drive = getenv("HOSTPC_DRIVE_C");
    driveRoot = drive && *drive ? drive : "/";
    CommandLine line("door32", "Runs the door for a caller of another BBS, as that BBS describes the call in its\n"
                               "DOOR32.SYS, and returns when the door has ended. A local caller (comm type 0) gets\n"
                               "the door in this terminal; every Linux door offers its console (tqnode console).");
    line.Argument("PATH", given, "the DOOR32.SYS (found without regard to case), or its directory").Required();
    line.Text("--door", "PATH", door, "the Linux door program").Default("$TQSTATS, else tqstats beside tqnode");
    line.Switch("--dos", dos, "run the DOS door (TQSTATS.EXE) in DOSBox, for a serial or telnet caller");
    line.Text("--dos-exe", "PATH", dosExe, "the DOS door for --dos")
        .Default("platform/dos/TQSTATS.EXE of tqnode's build, else TQSTATS.EXE beside tqnode");
    line.Text("--work", "DIR", work, "where CONFIG.<node> and TQDOOR.<node> go").Default("the file's directory");
    line.Text("--drive-c", "ROOT", driveRoot, "the Linux directory the door's drive C: stands for")
        .Default("$HOSTPC_DRIVE_C, else /");
    TerminalSetting terminal;
    line.Custom("--terminal", "auto|bbs|xterm", "auto",
                "the caller's terminal: a BBS terminal (bytes as the door sends them) or an xterm; auto by the "
                "terminal type a telnet caller tells",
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
    Door32Run run;
    run.d = *d;
    run.door = door;
    run.driveRoot = driveRoot;
    run.terminal = terminal;
    if (dos) {
        if (d->commType == 0) {
            std::fprintf(stderr, "tqnode: --dos is for a serial or telnet caller: DOSBox shows no screen in a "
                                 "terminal, so a local caller (comm type 0) gets the Linux door\n");
            return kExitUsage;
        }
        run.dosbox = FindDosBox();
        if (run.dosbox.empty()) {
            std::fprintf(stderr, "tqnode: --dos needs dosbox, and there is none on PATH\n");
            return kExitFailure;
        }
        run.dosExe = DefaultDosExePath(dosExe);
        if (access(run.dosExe.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "tqnode: --dos: the DOS program %s cannot be read (%s); name it with --dos-exe PATH\n",
                         run.dosExe.c_str(), std::strerror(errno));
            return kExitFailure;
        }
    }
    if (work.empty()) work = DirectoryOf(*path);
    run.work = AbsolutePath(work);
    if (!MakeDirectories(run.work)) {
        std::fprintf(stderr, "tqnode: cannot create %s: %s\n", run.work.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    if (d->commType != 0 && fcntl(d->handle, F_GETFD) < 0) {
        std::fprintf(stderr, "tqnode: the line handle %d of door32.sys is not open in this process\n", d->handle);
        return kExitFailure;
    }
    // The node's files are this run's alone while its door runs.
    run.name = Door32CallerName(*d);
    LockFile lock;
    std::string lockPath = NodeLockPath(run.work, d->node);
    switch (lock.TryClaim(lockPath, error)) {
    case LockFile::Claim::Claimed:
        break;
    case LockFile::Claim::Held: {
        LockStatus holder;
        ProbeLock(lockPath, holder, error);
        const std::string* pid = holder.Find("pid");
        const std::string* program = holder.Find("program");
        std::fprintf(stderr, "tqnode: node %d in %s is in use%s\n", d->node, run.work.c_str(),
                     pid ? (" (pid " + *pid + (program ? ", " + *program : std::string()) + ")").c_str() : "");
        return kExitFailure;
    }
    case LockFile::Claim::Failed:
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    LockFacts facts = {{"pid", std::to_string(getpid())},
                       {"program", "tqnode door32"},
                       {"user", hostpc::Cp437ToUtf8(run.name)},
                       {"since", LocalTime(time(nullptr), kLogTimeFormat)}};
    AddDoorFacts(facts, dos ? NodeKind::Dos : NodeKind::Linux, d->minutesLeft * 60, time(nullptr));
    if (!lock.Describe(facts, error)) std::fprintf(stderr, "tqnode: %s\n", error.c_str());
    run.lock = &lock;
    signal(SIGPIPE, SIG_IGN);
    if (dos) return RunBridgedDoor(run, true);
    if (d->commType != 0 && ProfileNeedsBridge(run.terminal)) return RunBridgedDoor(run, false);
    return RunLinuxDoor(run);
}

}  // namespace tqnode
