#include "tools/tqnode/nodes/handover_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace tqnode {
namespace {

using Clock = std::chrono::steady_clock;

// How long the caller's terminal has to answer what it is: one round trip
// on any line a caller is on, with room to spare.
constexpr auto kTerminalAnswerWait = std::chrono::milliseconds(1500);
// Output still waiting for the caller when the door has ended gets this long.
constexpr auto kLastOutputWait = std::chrono::seconds(5);
// Above these, the one side is not read until the other has taken some.
constexpr size_t kMostTyped = 16384, kMostOutput = 65536;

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

// Writes what the descriptor takes; false when the caller has gone.
bool WriteSome(int fd, std::string& out) {
    while (!out.empty()) {
        ssize_t n = write(fd, out.data(), out.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n <= 0) return false;
        out.erase(0, static_cast<size_t>(n));
    }
    return true;
}

enum class Read { Nothing, Data, Gone };

Read ReadCaller(HandedOverLine& line, CallerLine& caller, std::string& typed) {
    uint8_t bytes[4096];
    ssize_t n = read(line.InFd(), bytes, sizeof bytes);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Read::Gone;
    if (n < 0) return Read::Nothing;
    return caller.Receive(bytes, static_cast<size_t>(n), typed) ? Read::Data : Read::Gone;
}

// The caller's terminal asked, and its answers waited for (a bounded time);
// what the caller types meanwhile is kept for the door. False when the
// caller went.
bool FindTerminal(HandedOverLine& line, CallerLine& caller, std::string& typed) {
    caller.StartHandedOver();
    const Clock::time_point until = Clock::now() + kTerminalAnswerWait;
    while (caller.AwaitingTerminalType()) {
        if (!WriteSome(line.OutFd(), caller.Output())) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        std::vector<pollfd> fds = {{line.InFd(), POLLIN, 0}};
        if (!caller.Output().empty()) fds.push_back({line.OutFd(), POLLOUT, 0});
        if (poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (ReadCaller(line, caller, typed) == Read::Gone) return false;
    }
    return true;
}

}  // namespace

bool BridgeHandedOverCaller(const DoorSettings& settings, int node, int lockFd, const DoorInfo& record,
                            HandedOverLine& line, CallerLine& caller, HandoverOutcome& outcome, std::string& error) {
    if (!line.Take(error)) return false;
    struct GiveBackAtEnd {
        HandedOverLine& line;
        ~GiveBackAtEnd() { line.GiveBack(); }
    } giveBack{line};

    if (g_wakePipe[0] < 0 && pipe2(g_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = "pipe2 failed";
        return false;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);

    std::string early;  // typed while the terminal was asked
    bool callerGone = !FindTerminal(line, caller, early);
    caller.LockProfile();
    outcome.profile = caller.Chosen();

    DoorBridge bridge;
    std::string how;
    if (!bridge.Start(settings, node, lockFd, record, how, error)) return false;
    bridge.Input() += early;
    if (callerGone) bridge.CloseLine();
    std::string& toCaller = caller.Output();
    Clock::time_point drainUntil{}, carrierChecked = Clock::now();
    bool stopSent = false;
    while (true) {
        if (g_stopSignal && !stopSent) {
            bridge.Terminate();
            stopSent = true;
        }
        int status = 0;
        if (!bridge.HasExited() && waitpid(bridge.Pid(), &status, WNOHANG) == bridge.Pid()) {
            bridge.Exited(status);
            if (bridge.LineListenFd() >= 0) bridge.AcceptLine(!callerGone);
            drainUntil = Clock::now() + kLastOutputWait;
        }
        if (bridge.HasExited() && (bridge.LineFd() < 0 || Clock::now() >= drainUntil)) break;
        if (!callerGone && Clock::now() - carrierChecked >= std::chrono::seconds(1)) {
            carrierChecked = Clock::now();
            if (line.CarrierLost()) {
                callerGone = true;
                bridge.CloseLine();
            }
        }
        std::vector<pollfd> fds = {{g_wakePipe[0], POLLIN, 0}};
        size_t callerIn = 0, listen = 0, door = 0;
        if (!callerGone) {
            if (bridge.Input().size() < kMostTyped) {
                callerIn = fds.size();
                fds.push_back({line.InFd(), POLLIN, 0});
            }
            if (!toCaller.empty()) fds.push_back({line.OutFd(), POLLOUT, 0});
        }
        if (bridge.LineListenFd() >= 0) {
            listen = fds.size();
            fds.push_back({bridge.LineListenFd(), POLLIN, 0});
        }
        if (bridge.LineFd() >= 0) {
            door = fds.size();
            fds.push_back({bridge.LineFd(), static_cast<short>((toCaller.size() < kMostOutput || callerGone ? POLLIN : 0) |
                                                               (bridge.Input().empty() ? 0 : POLLOUT)),
                           0});
        }
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
        char drain[64];
        while (read(g_wakePipe[0], drain, sizeof drain) > 0) {
        }
        if (listen && (fds[listen].revents & POLLIN)) bridge.AcceptLine(!callerGone);
        if (callerIn && !callerGone && (fds[callerIn].revents & (POLLIN | POLLHUP | POLLERR))) {
            std::string typed;
            if (ReadCaller(line, caller, typed) == Read::Gone) {
                callerGone = true;  // the caller hung up: the door's line drops, the door sees no carrier
                bridge.CloseLine();
            }
            bridge.Input() += typed;
        }
        if (bridge.LineFd() >= 0) {
            bridge.WriteInput();
            // Only what poll found there: while the caller's output is full it
            // was not asked for, and the door waits until the caller takes some.
            std::string output;
            if (door && fds[door].fd == bridge.LineFd() && (fds[door].revents & (POLLIN | POLLHUP | POLLERR)) &&
                bridge.ReadOutput(output) == DoorBridge::ReadResult::Data && !callerGone)
                caller.Send(output);
        }
        if (!callerGone && !WriteSome(line.OutFd(), toCaller)) {
            callerGone = true;
            bridge.CloseLine();
        }
    }
    if (!bridge.HasExited()) {  // stopped before the door (or DOSBox) ended
        bridge.Kill();
        int status = 0;
        waitpid(bridge.Pid(), &status, 0);
        bridge.Exited(status);
    }
    // The last of the screen to a caller who is still there.
    const Clock::time_point until = Clock::now() + kLastOutputWait;
    while (!callerGone && !toCaller.empty() && Clock::now() < until) {
        pollfd out{line.OutFd(), POLLOUT, 0};
        poll(&out, 1, 100);
        if (!WriteSome(line.OutFd(), toCaller)) callerGone = true;
    }
    outcome.callerGone = callerGone;
    outcome.ending = bridge.Finish(callerGone);
    return true;
}

}  // namespace tqnode
