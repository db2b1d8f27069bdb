// The capture file: opening for appending with the Ctrl-Z rule, the block
// of text kept between writes, and the soft failure of every operation.
#include "kit/lifecycle/capture_file.h"

#include <cstdint>

#include "common/text.h"
#include "kit/control/status_bar.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/lifecycle.h"
#include "kit/lifecycle/session_paths.h"
#include "kit/output/sysop_notice.h"
#include "platform/platform.h"

namespace {

constexpr uint8_t kCtrlZ = 0x1A;
constexpr uint16_t kCaptureTailBytes = 128;

// Capturing stops; the session goes on, and the sysop's switch stays as
// it is for the BBS and every later door.
void StopCapture(uint16_t error) {
    CaptureFile& file = door.captureFile;
    file.buffered = 0;
    if (file.open) {
        file.open = false;
        (void)pc::DosClose(file.handle);  // nothing more can be done about this file
    }
    door.captureFailed = 1;
    if (door.doorInfo.statusBarOn()) DrawStatusBar(status_bar_mode::kFlagsOnly);
    Text notice("Capture failed: DOS error ");
    notice.Append(IntToText(error));
    notice.Append(" on ");
    notice.Append(CaptureFilePath());
    PostSysopNotice(notice);
}

// Opens an existing capture file and positions it for appending: a text
// file ends at its first Ctrl-Z, so one among the last 128 bytes cuts the
// file there and new text follows the old. Returns 0 or the DOS error; the
// handle is closed again on an error.
uint16_t OpenForAppending(const char* name, pc::FileHandle& handle) {
    uint16_t error = pc::DosOpen(name, pc::open_mode::kReadWrite, handle);
    if (error != 0) return error;
    uint32_t size = 0;
    uint32_t position = 0;
    uint8_t tail[kCaptureTailBytes];
    uint16_t done = 0;
    error = pc::DosSeek(handle, 0, pc::seek_from::kEnd, size);
    const uint16_t tailCount = size < kCaptureTailBytes ? static_cast<uint16_t>(size) : kCaptureTailBytes;
    const uint32_t tailStart = size - tailCount;
    if (error == 0) error = pc::DosSeek(handle, static_cast<int32_t>(tailStart), pc::seek_from::kStart, position);
    if (error == 0) error = pc::DosRead(handle, tail, tailCount, done);
    if (error == 0 && done != tailCount) error = kErrorReadPastEnd;
    for (uint16_t i = 0; error == 0 && i < tailCount; ++i) {
        if (tail[i] != kCtrlZ) continue;
        error = pc::DosSeek(handle, static_cast<int32_t>(tailStart + i), pc::seek_from::kStart, position);
        if (error == 0) error = pc::DosWrite(handle, tail, 0, done);  // a zero count cuts the file here
        break;
    }
    if (error == 0) error = pc::DosSeek(handle, 0, pc::seek_from::kEnd, position);
    if (error != 0) (void)pc::DosClose(handle);
    return error;
}

}  // namespace

void OpenCaptureFile() {
    door.captureFailed = 0;
    const Text path = CaptureFilePath();
    AsciizPath name(path);
    pc::FileHandle handle = 0;
    const uint16_t error = FileExists(path) ? OpenForAppending(name.chars, handle) : pc::DosCreate(name.chars, handle);
    if (error != 0) {
        StopCapture(error);
        return;
    }
    door.captureFile.handle = handle;
    door.captureFile.buffered = 0;
    door.captureFile.open = true;
}

void FlushCapture() {
    CaptureFile& file = door.captureFile;
    if (!file.open || file.buffered == 0) return;
    const uint16_t count = file.buffered;
    uint16_t done = 0;
    uint16_t error = pc::DosWrite(file.handle, file.buffer, count, done);
    // Taken only once written: a program end on the way into the write
    // (Ctrl-C seen there) leaves the block to the exit step's flush, and
    // nothing ends the program between the write and this.
    file.buffered = 0;
    if (error == 0 && done != count) error = kErrorDiskWrite;  // the disk is full
    if (error != 0) StopCapture(error);
}

void CloseCaptureFile() {
    CaptureFile& file = door.captureFile;
    if (!file.open) return;
    FlushCapture();
    if (!file.open) return;  // the flush failed and closed it
    file.open = false;
    const uint16_t error = pc::DosClose(file.handle);
    if (error != 0) StopCapture(error);
}

void WriteCapture(const Text& text) { WriteCaptureBytes(text.chars, text.length); }

void WriteCaptureBytes(const uint8_t* bytes, uint16_t count) {
    CaptureFile& file = door.captureFile;
    for (uint16_t i = 0; i < count && file.open; ++i) {
        file.buffer[file.buffered++] = bytes[i];
        if (file.buffered == CaptureFile::kBlockBytes) FlushCapture();
    }
}

void CaptureExitStep() {
    CaptureFile& file = door.captureFile;
    FlushCapture();
    if (!file.open) return;
    file.open = false;
    (void)pc::DosClose(file.handle);
}
