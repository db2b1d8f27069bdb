// The program's surroundings on the virtual PC: environment, command line,
// exit steps and program exit, the heap, delays and idle waits, the console
// keyboard and the console's hooks.
#include <signal.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/common/console.h"
#include "platform/host/console_export.h"
#include "platform/host/keyboard.h"
#include "platform/host/machine.h"
#include "platform/host/virtual_pc.h"
#include "platform/platform.h"

namespace hostpc {
namespace {

constexpr int kMaxExitSteps = 64;
constexpr uint64_t kIdleWaitNs = 55000000;  // one BIOS tick
constexpr uint64_t kNsPerMs = 1000000;

// The heap: a fixed arena standing for the conventional memory left to the
// program, handed out in 16-byte paragraphs from a free list kept in
// address order.
constexpr uint32_t kHeapBytes = 256 * 1024;
constexpr uint32_t kParagraph = 16;
constexpr int kMaxFreeRanges = 1024;

struct FreeRange {
    uint32_t offset;
    uint32_t length;
};

struct Heap {
    alignas(16) uint8_t arena[kHeapBytes];
    FreeRange ranges[kMaxFreeRanges];
    int rangeCount = 0;

    void Reset() {
        ranges[0] = {0, kHeapBytes};
        rangeCount = 1;
    }
    static uint32_t Round(uint32_t size) { return (size + kParagraph - 1) / kParagraph * kParagraph; }

    void* Alloc(uint16_t size) {
        if (size == 0) return nullptr;
        uint32_t need = Round(size);
        for (int i = 0; i < rangeCount; ++i) {
            if (ranges[i].length < need) continue;
            uint32_t offset = ranges[i].offset;
            ranges[i].offset += need;
            ranges[i].length -= need;
            if (ranges[i].length == 0) {
                std::memmove(&ranges[i], &ranges[i + 1], sizeof(FreeRange) * (rangeCount - i - 1));
                --rangeCount;
            }
            return arena + offset;
        }
        return nullptr;
    }

    void Free(void* block, uint16_t size) {
        auto* bytes = static_cast<uint8_t*>(block);
        if (!bytes || size == 0 || bytes < arena || bytes >= arena + kHeapBytes) return;
        uint32_t offset = static_cast<uint32_t>(bytes - arena);
        uint32_t length = Round(size);
        if (offset % kParagraph != 0 || offset + length > kHeapBytes) return;
        int at = 0;
        while (at < rangeCount && ranges[at].offset < offset) ++at;
        // A block that overlaps free memory was freed already: ignore it.
        if (at > 0 && ranges[at - 1].offset + ranges[at - 1].length > offset) return;
        if (at < rangeCount && offset + length > ranges[at].offset) return;
        bool joinsBefore = at > 0 && ranges[at - 1].offset + ranges[at - 1].length == offset;
        bool joinsAfter = at < rangeCount && offset + length == ranges[at].offset;
        if (joinsBefore && joinsAfter) {
            ranges[at - 1].length += length + ranges[at].length;
            std::memmove(&ranges[at], &ranges[at + 1], sizeof(FreeRange) * (rangeCount - at - 1));
            --rangeCount;
        } else if (joinsBefore) {
            ranges[at - 1].length += length;
        } else if (joinsAfter) {
            ranges[at].offset = offset;
            ranges[at].length += length;
        } else {
            if (rangeCount == kMaxFreeRanges) return;  // too fragmented to record: the block is lost
            std::memmove(&ranges[at + 1], &ranges[at], sizeof(FreeRange) * (rangeCount - at));
            ranges[at] = {offset, length};
            ++rangeCount;
        }
    }

    uint32_t FreeBytes() const {
        uint32_t total = 0;
        for (int i = 0; i < rangeCount; ++i) total += ranges[i].length;
        return total;
    }
};

struct Program {
    bool testEnvironment = false;
    std::map<std::string, std::string> environment;  // used in tests instead of the real one
    std::vector<std::string> arguments;              // without the program name
    pc::ExitStep exitSteps[kMaxExitSteps] = {};
    int exitStepCount = 0;
    std::string screenDump;
    std::string transcript;
    bool stderrEcho = false;
    uint32_t beeps = 0;
    // Set while RunCaught runs the program.
    bool catching = false;
    bool exiting = false;  // the exit steps are running: a signal waits for them
    std::jmp_buf exitJump;
    int exitCode = 0;
    Heap heap;
};

Program& P() {
    static Program program;
    return program;
}

volatile sig_atomic_t pendingSignal = 0;
constexpr uint8_t kCtrlCExitCode = 255;  // as on DOS

void CopyOut(const std::string& text, char* value, uint16_t capacity) {
    if (!value || capacity == 0) return;
    size_t n = std::min<size_t>(text.size(), capacity - 1);
    std::memcpy(value, text.data(), n);
    value[n] = '\0';
}

class KeyboardPump final : public Pollable {
public:
    void Service(uint64_t nowNs) override { keyboard::Service(nowNs); }
    uint64_t NextDeadlineNs() override { return keyboard::NextDeadlineNs(); }
};

KeyboardPump keyboardPump;

// Runs the exit steps (most recent first), shows and saves the final screen.
void FinishProgram() {
    Program& p = P();
    p.exiting = true;
    while (p.exitStepCount > 0) {
        pc::ExitStep step = p.exitSteps[--p.exitStepCount];
        if (step) step();
    }
    FinishLocalScreen();
    FinishConsoleExport();
    if (!p.screenDump.empty() && !WriteScreenDump(p.screenDump))
        std::fprintf(stderr, "cannot write the screen dump %s\n", p.screenDump.c_str());
}

void OnSignal(int sig) {
    if (pendingSignal) {
        // A second signal while the first is still being handled: leave now.
        EmergencyRestoreTerminal();
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    pendingSignal = sig;
}

void OnFatalSignal(int sig) {
    EmergencyRestoreTerminal();
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void ResetProgram() {
    Program& p = P();
    p.environment.clear();
    p.arguments.clear();
    p.exitStepCount = 0;
    p.screenDump.clear();
    p.transcript.clear();
    p.beeps = 0;
    p.heap.Reset();
    p.exiting = false;
    pendingSignal = 0;
}

void UseTestEnvironment(bool enabled) { P().testEnvironment = enabled; }
void SetProgramArguments(const std::vector<std::string>& arguments) { P().arguments = arguments; }
void SetStderrEcho(bool enabled) { P().stderrEcho = enabled; }
std::string& Transcript() { return P().transcript; }
uint32_t& BeepCounter() { return P().beeps; }
void SetScreenDumpPath(const std::string& path) { P().screenDump = path; }
void AttachKeyboard() { AddPollable(&keyboardPump); }

void SetTestEnvironmentVariable(const std::string& name, const std::string& value) { P().environment[name] = value; }
void UnsetTestEnvironmentVariable(const std::string& name) { P().environment.erase(name); }

void InstallSignalHandlers() {
    struct sigaction orderly{};
    orderly.sa_handler = OnSignal;
    sigemptyset(&orderly.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &orderly, nullptr);
    struct sigaction fatal{};
    fatal.sa_handler = OnFatalSignal;
    sigemptyset(&fatal.sa_mask);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own handlers report faults; only an abort is ours.
    for (int sig : {SIGABRT}) sigaction(sig, &fatal, nullptr);
#else
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &fatal, nullptr);
#endif
    signal(SIGPIPE, SIG_IGN);  // a closed line shows as a write error, not a dead program
}

// Ctrl-C (SIGINT) ends the program as Ctrl-C and Ctrl-Break end it on DOS:
// the exit steps run and the exit code is 255. SIGTERM and SIGHUP run the
// exit steps too and then end the program by that signal, so whoever sent
// it sees that it did.
void ServicePendingSignal() {
    int sig = pendingSignal;
    if (!sig || P().exiting) return;
    // The signal stays pending while the exit steps run, so that a second
    // one still ends the program at once (OnSignal).
    if (sig == SIGINT) pc::ExitProgram(kCtrlCExitCode);
    FinishProgram();
    std::fflush(nullptr);
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
}

int RunCaught(void (*body)(void*), void* context) {
    Program& p = P();
    p.catching = true;
    p.exitCode = -1;
    if (setjmp(p.exitJump) == 0) body(context);
    p.catching = false;
    return p.exitCode;
}

}  // namespace hostpc

// ---------------------------------------------------------------------------
// The console's hooks.
namespace console {

void BeepHook() {
    ++hostpc::P().beeps;
    hostpc::RingTerminalBell();
    hostpc::ConsoleExportBell();
}

void CharWrittenHook(uint8_t ch) {
    hostpc::P().transcript.push_back(static_cast<char>(ch));
    if (hostpc::P().stderrEcho) hostpc::WriteStderrEcho(ch);
}

}  // namespace console

namespace pc {

using hostpc::P;

bool GetEnvironment(const char* name, char* value, uint16_t capacity) {
    if (!name) return false;
    if (P().testEnvironment) {
        auto found = P().environment.find(name);
        if (found == P().environment.end()) return false;
        hostpc::CopyOut(found->second, value, capacity);
        return true;
    }
    const char* real = std::getenv(name);
    if (!real) return false;
    hostpc::CopyOut(real, value, capacity);
    return true;
}

uint8_t ArgumentCount() { return static_cast<uint8_t>(std::min<size_t>(P().arguments.size(), 255)); }

void GetArgument(uint8_t index, char* value, uint16_t capacity) {
    if (index < 1 || index > ArgumentCount()) {
        hostpc::CopyOut("", value, capacity);
        return;
    }
    hostpc::CopyOut(P().arguments[index - 1], value, capacity);
}

void AddExitStep(ExitStep step) {
    hostpc::Program& p = P();
    if (p.exitStepCount == hostpc::kMaxExitSteps) {
        std::fprintf(stderr, "too many exit steps\n");
        return;
    }
    p.exitSteps[p.exitStepCount++] = step;
}

void ExitProgram(uint8_t code) {
    hostpc::FinishProgram();
    hostpc::Program& p = P();
    if (p.catching) {
        p.exiting = false;
        p.exitCode = code;
        std::longjmp(p.exitJump, 1);
    }
    std::fflush(nullptr);
    _exit(code);
}

void* AllocMemory(uint16_t size) { return P().heap.Alloc(size); }
void FreeMemory(void* block, uint16_t size) { P().heap.Free(block, size); }
uint32_t FreeHeapBytes() { return P().heap.FreeBytes(); }

void DelayMs(uint16_t milliseconds) {
    uint64_t deadline = hostpc::NowNs() + milliseconds * hostpc::kNsPerMs;
    hostpc::Pump();
    while (hostpc::NowNs() < deadline) hostpc::WaitUntil(deadline);
}

void IdleWait() { hostpc::Halt(hostpc::NowNs() + hostpc::kIdleWaitNs); }

bool ConsoleKeyPressed() {
    hostpc::Pump();
    hostpc::keyboard::Service(hostpc::NowNs());
    bool pressed = hostpc::keyboard::KeyPressed();
    if (!pressed) hostpc::NotePoll();
    return pressed;
}

uint8_t ConsoleReadKey() {
    // As on DOS, waits for a key.
    while (!ConsoleKeyPressed()) IdleWait();
    return hostpc::keyboard::ReadKey();
}

}  // namespace pc
