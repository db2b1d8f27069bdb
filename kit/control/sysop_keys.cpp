// The sysop's hot keys: every local extended key that the input poll reads
// comes here by its scan code.
#include "kit/control/sysop_keys.h"

#include "kit/control/input.h"
#include "kit/control/scan_codes.h"
#include "kit/control/status_bar.h"
#include "kit/control/sysop_chat.h"
#include "kit/control/time_keeping.h"
#include "kit/lifecycle/capture_file.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/lifecycle.h"
#include "kit/output/colour_codes.h"

namespace {

constexpr int16_t kTimeStepSecs = 300;
// Shift-F1 is macro 1 ... Ctrl-F10 macro 20.
constexpr uint8_t kMacroScanBase = 83;

void RedrawFlags() {
    if (door.doorInfo.statusBarOn()) DrawStatusBar(status_bar_mode::kFlagsOnly);
}

void ToggleCapture() {
    ToggleFlag(door.doorInfo.captureOn());
    // A failure to open, create or close stops capturing (captureFailed);
    // the switch stays where the sysop put it.
    if (door.doorInfo.captureOn())
        OpenCaptureFile();
    else
        CloseCaptureFile();
}

void ToggleGraphicsMode() { door.graphicsMode = door.graphicsMode.Equals("ANS") ? "ASC" : "ANS"; }

void SendMacro(uint8_t number) {
    PutColourText(door.nodeConfig.macro(number));
    door.sysopInterrupt = 1;
}

void ToggleChat() {
    door.sysopInterrupt = 1;
    ToggleFlag(door.chatActive);
    SysopChat();
    // Set again: the chat's own polls cleared it.
    door.sysopInterrupt = 1;
}

}  // namespace

void HandleSysopKey(uint8_t code) {
    switch (code) {
        case scan::kAltQ: ToggleCapture(); RedrawFlags(); break;
        case scan::kAltA: ToggleGraphicsMode(); RedrawFlags(); break;
        case scan::kAltS: ToggleFlag(door.doorInfo.flagS()); RedrawFlags(); break;
        case scan::kAltF: ToggleFlag(door.doorInfo.flagF()); RedrawFlags(); break;
        case scan::kAltC: ToggleFlag(door.doorInfo.sysopAvailable()); RedrawFlags(); break;
        case scan::kAltH:  // end the door
        case scan::kAltX: ShutdownAndExit();
        case scan::kF1: ToggleChat(); break;
        case scan::kF10: ToggleStatusBar(); break;
        case scan::kHome: door.keyHome = 1; break;
        case scan::kUp: door.keyUp = 1; break;
        case scan::kLeft: door.keyLeft = 1; break;
        case scan::kRight: door.keyRight = 1; break;
        case scan::kEnd: door.keyEnd = 1; break;
        case scan::kDown: door.keyDown = 1; break;
        case scan::kPgUp: AdjustTime(kTimeStepSecs); break;   // five minutes more
        case scan::kPgDn: AdjustTime(-kTimeStepSecs); break;  // five minutes less
        default:
            if (code >= scan::kShiftF1 && code <= scan::kCtrlF10) SendMacro(static_cast<uint8_t>(code - kMacroScanBase));
            break;  // every other key does nothing
    }
}
