// The Linux virtual PC's program: sets the machine up from the HOSTPC_*
// settings, keeps the command line, and hands over to the program.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "door/stats_door.h"
#include "platform/common/console.h"
#include "platform/host/console_export.h"
#include "platform/host/keyboard.h"
#include "platform/host/machine.h"
#include "platform/host/serial_line.h"
#include "platform/host/settings.h"
#include "platform/host/virtual_pc.h"

namespace {
const char* LookupSetting(const char* name) { return std::getenv(name); }
}  // namespace

int main(int argc, char** argv) {
    using namespace hostpc;
    std::string problems;
    Settings& settings = CurrentSettings();
    settings = ReadSettings(LookupSetting, isatty(STDOUT_FILENO) != 0, problems);
    if (!problems.empty()) std::fputs(problems.c_str(), stderr);

    UseVirtualClock(settings.virtualClock);
    ResetBus();
    ResetVideo(settings.video);
    ResetBios(settings.ticksGiven ? settings.ticks : TicksOfLocalTime(), settings.modelByte, settings.submodel);
    console::ConsoleReset();
    ResetProgram();
    UseTestEnvironment(false);
    SetProgramArguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    SetScreenDumpPath(settings.screenDump);
    ResetFiles(settings.driveC, settings.diskFree);

    keyboard::Reset();
    keyboard::LoadScriptFromEnvironment(NowNs());  // reports its own problems; the program runs on
    AttachKeyboard();
    // COM1..COM4 and the 8259s; a listening line waits here for its caller.
    serial::AttachComPortsFromSettings();  // reports its own problems; the program runs on

    InstallSignalHandlers();
    if (settings.screen == ScreenMode::Tty) StartLocalScreen();
    if (!settings.console.empty()) {
        std::string problem;
        if (!StartConsoleExport(settings.console, problem))
            std::fprintf(stderr, "HOSTPC_CONSOLE: %s; the door runs without a console\n", problem.c_str());
    }
    SetStderrEcho(settings.screen == ScreenMode::None);

    ProgramMain();
}
