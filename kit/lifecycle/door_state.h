// The door kit's global state for one run. It starts zeroed; each field is
// owned by one module (named beside it) and read by many.
#pragma once

#include <cstdint>

#include "common/counted_string.h"
#include "kit/lifecycle/door_info.h"
#include "kit/lifecycle/node_config.h"
#include "platform/platform.h"

struct ComPort;

// The capture text file: a DOS handle while open, and the text kept for
// the next write (kit/lifecycle/capture_file.h).
struct CaptureFile {
    static constexpr uint16_t kBlockBytes = 512;
    bool open = false;
    pc::FileHandle handle = 0;
    uint16_t buffered = 0;
    uint8_t buffer[kBlockBytes] = {};
};

using GraphicsMode = CountedString<3>;

// The kind of serial port the session runs on.
enum class PortKind : uint8_t { kUart, kFossil };

struct DoorState {
    // Start-up and shutdown.
    uint8_t nodeNumber = 0;
    CountedString<80> systemDir;
    NodeConfig nodeConfig;
    DoorInfo doorInfo;
    CaptureFile captureFile;
    // The capture file failed (it could not be opened, written or closed):
    // nothing is captured, though doorInfo.captureOn keeps the sysop's
    // switch as it stands; the status bar shows it (kit/lifecycle/capture_file.h).
    uint8_t captureFailed = 0;
    GraphicsMode graphicsMode;
    uint8_t comIndex = 0;
    ComPort* port = nullptr;
    PortKind portKind = PortKind::kUart;
    uint16_t openResult = 0;
    uint32_t sessionStartTicks = 0;
    uint32_t lastRefreshTicks = 0;
    uint32_t lastKeyTicks = 0;
    uint8_t screenRows = 0;
    uint8_t cursorX = 0;  // tracked cursor, 1-based whole-screen coordinates
    uint8_t cursorY = 0;
    uint8_t timeWarningGiven = 0;
    // Full-buffer waits in a row in which the line took nothing.
    uint8_t stalledDrains = 0;
    // This session found the carrier gone (doorInfo.carrierLost may hold
    // the BBS's byte from an earlier call).
    uint8_t carrierDropped = 0;
    // A message for the sysop, shown on the local screen's bottom row at the
    // door's next wait (kit/output/sysop_notice.h).
    CountedString<80> sysopNotice;
    uint8_t sysopNoticePending = 0;

    // Output pipeline: the last character echoed by direct writes was a CR
    // (whose LF then moves nothing more).
    uint8_t directAfterCr = 0;

    // Colour codes.
    uint8_t shownCount = 0;
    // Characters of the pause prompt still on the screens, right before the
    // cursor (0: none).
    uint8_t pausePromptShown = 0;
    CountedString<1> lastBackground;

    // Local ANSI interpreter.
    uint8_t ansiState = 0;
    CountedString<10> ansiParams;
    uint8_t savedCursorX = 0;
    uint8_t savedCursorY = 0;

    // Input poll.
    uint8_t keyUp = 0, keyDown = 0, keyLeft = 0, keyRight = 0, keyEnd = 0, keyHome = 0;
    uint8_t lastKeyLocal = 0;
    uint8_t sysopInterrupt = 0;
    // A caller's byte taken in the same poll as a local key, kept for the
    // next poll instead of being lost.
    uint8_t heldRemoteKey = 0;
    uint8_t remoteKeyHeld = 0;

    // Sysop chat.
    uint8_t chatActive = 0;
};

extern DoorState door;

// Zeroes the whole state, as at program start.
void ResetDoorState();
