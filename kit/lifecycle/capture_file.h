// The capture file TQCAP<node>.CAP: everything sent to the caller, appended
// while capture is on.
//
// Text is kept in a block and written out when the block is full, at every
// wait of the door (PrepareToWait), at close and at program exit, so the
// file's bytes are those of one write per text and a fatal end leaves what
// was written until then.
//
// The capture is an optional log: a capture file that cannot be opened,
// written or closed never ends the session. The file is closed and
// DoorState.captureFailed set; doorInfo.captureOn, the sysop's own switch,
// goes back to the BBS as it stands. The status bar's flags show "!" for
// the Q while capture is on but failed, and the sysop gets a notice on the
// local screen.
#pragma once

#include <cstdint>

#include "common/counted_string.h"

// Opens nodeConfig.captureDir + "\TQCAP<node>.CAP" for appending, cutting
// it at the first Ctrl-Z among its last 128 bytes, or creates it empty.
void OpenCaptureFile();
// Writes out what is kept and closes the file.
void CloseCaptureFile();
// Appends a text to the open capture file.
void WriteCapture(const Text& text);
void WriteCaptureBytes(const uint8_t* bytes, uint16_t count);
// Writes out what is kept, so the file holds everything captured so far.
void FlushCapture();
// Program exit step: writes out what is kept and closes the file.
void CaptureExitStep();
