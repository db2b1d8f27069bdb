// The node configuration CONFIG.<node> as the BBS left it, any bytes: the
// whole door runs on it for a caller on COM1 with capture on, so the port
// overrides, the directories and the status-bar colours are all used.
//
// Checks: every run of the door (support/door_session.h).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/check.h"
#include "fuzz/support/door_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fuzz;
    DoorInfo caller = FixtureDropFile();
    caller.localMode() = 0;
    caller.captureOn() = 1;
    DoorFiles files;
    files.config.assign(reinterpret_cast<const char*>(data), size);
    files.dropFile = Bytes(caller);
    files.statsCopy = Bytes(FixtureConfig());
    CheckEveryRun(files, RunDoor(files));
    return 0;
}
