// The input poll: the door kit's only key read, and the place where the
// door is supervised while it waits (carrier, hot keys, time).
//
// The caller's cursor keys arrive as ESC [ A, B, C, D, H, K. After an ESC
// the poll waits for the two bytes that follow, each for at most
// kEscapeWaitTicks BIOS ticks, watching the carrier and the time meanwhile:
// - both bytes came: both are consumed; a pair of the table sets its flag;
// - nothing came: the bare ESC is returned;
// - only the first byte came: when it is "[" it belonged to the cut-off
//   sequence and is consumed, any other byte is kept and returned by the
//   next poll.
// In every case the key is 27, with at most one cursor-key flag.
//
// When a caller's key and a local key are taken in the same poll the local
// key wins and the caller's key (with its cursor-key flag) is kept for the
// next poll, so nothing typed is lost.
//
// A poll that finds nothing to do gives the rest of its time slice away with
// pc::IdleWait, so every waiting loop built on it waits without spinning.
#include "kit/control/input.h"

#include "kit/control/sysop_chat.h"
#include "kit/control/sysop_keys.h"
#include "kit/control/time_keeping.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/lifecycle.h"
#include "kit/output/sysop_notice.h"
#include "platform/platform.h"
#include "serial/port.h"

namespace {

constexpr uint8_t kEsc = 27;
// About half a second for each byte after a caller's ESC.
constexpr uint32_t kEscapeWaitTicks = 9;

enum CursorKey : uint8_t { kNoCursorKey, kUp, kDown, kLeft, kRight, kHome, kEnd };

// The cursor-key flag of the caller's key that is held for the next poll.
// Only meaningful while door.remoteKeyHeld is set.
CursorKey heldCursorKey = kNoCursorKey;

void ClearCursorFlags() {
    door.keyUp = door.keyDown = door.keyLeft = door.keyRight = door.keyEnd = door.keyHome = 0;
}

void SetCursorFlag(CursorKey key) {
    switch (key) {
        case kUp: door.keyUp = 1; break;
        case kDown: door.keyDown = 1; break;
        case kLeft: door.keyLeft = 1; break;
        case kRight: door.keyRight = 1; break;
        case kHome: door.keyHome = 1; break;
        case kEnd: door.keyEnd = 1; break;
        case kNoCursorKey: break;
    }
}

CursorKey CursorKeyOfPair(uint8_t first, uint8_t second) {
    if (first != '[') return kNoCursorKey;
    switch (second) {
        case 'A': return kUp;
        case 'B': return kDown;
        case 'D': return kLeft;
        case 'C': return kRight;
        case 'H': return kHome;
        case 'K': return kEnd;
        default: return kNoCursorKey;
    }
}

void CheckCarrier() {
    if (!PortCarrier(door.port)) {
        door.carrierDropped = 1;
        door.doorInfo.carrierLost() = 1;
        ShutdownAndExit();
    }
}

// Waits a bounded time for the caller's next byte. The carrier and the time
// stay watched while it waits.
bool AwaitRemoteByte(uint8_t& ch) {
    uint32_t start = pc::BiosTicks();
    while (!PortCharReady(door.port)) {
        if (TicksSince(start) >= kEscapeWaitTicks) return false;
        CheckCarrier();
        SuperviseTime();
        pc::IdleWait();
    }
    PortGetChar(door.port, ch);
    return true;
}

void HoldRemoteKey(uint8_t key, CursorKey cursorKey) {
    door.heldRemoteKey = key;
    heldCursorKey = cursorKey;
    door.remoteKeyHeld = 1;
}

// The caller's side of one poll: a held key, or at most one key from the
// port (with the bytes of its ESC sequence). Returns whether a key came.
bool TakeRemoteKey(uint8_t& key, CursorKey& cursorKey) {
    cursorKey = kNoCursorKey;
    if (door.remoteKeyHeld) {
        door.remoteKeyHeld = 0;
        key = door.heldRemoteKey;
        cursorKey = heldCursorKey;
        return true;
    }
    if (!PortCharReady(door.port)) return false;
    PortGetChar(door.port, key);
    if (key != kEsc) return true;
    // The ESC is a key: it renews the inactivity limit before the wait for
    // the rest of its sequence supervises the time.
    door.lastKeyTicks = pc::BiosTicks();

    uint8_t first = 0;
    uint8_t second = 0;
    if (!AwaitRemoteByte(first)) return true;  // a bare ESC
    if (!AwaitRemoteByte(second)) {
        // Cut off after one byte: a "[" was the start of the sequence, any
        // other byte is the caller's next key.
        if (first != '[') HoldRemoteKey(first, kNoCursorKey);
        return true;
    }
    cursorKey = CursorKeyOfPair(first, second);
    return true;
}

// Input that came in while this poll looked elsewhere: the next poll takes
// it at once instead of after an idle wait.
bool InputWaiting() {
    if (door.remoteKeyHeld) return true;
    if (pc::ConsoleKeyPressed()) return true;
    return !door.doorInfo.localMode() && PortCharReady(door.port);
}

}  // namespace

void ToggleFlag(uint8_t& flag) { flag = flag == 0 ? 1 : 0; }

uint8_t PollKey() {
    PrepareToWait();
    ClearCursorFlags();
    door.sysopInterrupt = 0;
    uint8_t key = 0;
    bool somethingHappened = false;

    // The caller's side.
    bool remoteTaken = false;
    uint8_t remoteKey = 0;
    CursorKey remoteCursorKey = kNoCursorKey;
    if (!door.doorInfo.localMode()) {
        CheckCarrier();
        remoteTaken = TakeRemoteKey(remoteKey, remoteCursorKey);
        if (remoteTaken) {
            key = remoteKey;
            SetCursorFlag(remoteCursorKey);
            door.lastKeyLocal = 0;
            somethingHappened = true;
        }
    }

    // The local keyboard.
    if (pc::ConsoleKeyPressed()) {
        if (remoteTaken) {
            // The local key wins this poll; the caller's key waits for the next.
            ClearCursorFlags();
            HoldRemoteKey(remoteKey, remoteCursorKey);
        }
        key = pc::ConsoleReadKey();
        door.lastKeyLocal = 1;
        somethingHappened = true;
        if (key == kEsc && door.chatActive) {
            door.sysopInterrupt = 1;
            ToggleFlag(door.chatActive);
            SysopChat();  // shows its closing message only
        } else if (key == 0) {
            // An extended key: the scan code follows, unless it is not there yet.
            if (pc::ConsoleKeyPressed()) HandleSysopKey(pc::ConsoleReadKey());
            key = 0;
        }
    }

    // Any key returned renews the inactivity limit; extended local keys do not.
    if (key != 0) door.lastKeyTicks = pc::BiosTicks();

    SuperviseTime();

    if (!somethingHappened && !InputWaiting()) pc::IdleWait();
    return key;
}
