// The whole program after the runtime: each module initialises in turn,
// the door kit starts the session, then the stats door runs and ends it.
#include "door/stats_door.h"
#include "kit/lifecycle/lifecycle.h"
#include "kit/output/video_writer.h"
#include "platform/platform.h"
#include "serial/port.h"

void ProgramMain() {
    // The console needs no set-up of its own.
    SelectVideoSegment();
    PortLayerInit();
    UartDriverInit();
    TimerInit();
    DoorKitInit(kStatsUsage);
    StatsMain();
    pc::ExitProgram(0);
}
