// Notices for the sysop on the local screen's bottom row, and the door's
// wait points.
#include "kit/output/sysop_notice.h"

#include "kit/lifecycle/capture_file.h"
#include "kit/lifecycle/door_state.h"
#include "kit/output/video_writer.h"
#include "platform/platform.h"

namespace {

constexpr uint8_t kScreenColumns = 80;
constexpr uint8_t kNoticeAttribute = 0x4F;  // bright white on red
constexpr uint8_t kDefaultRows = 25;

void DrawNotice() {
    Text row = door.sysopNotice;
    row.AppendRepeated(' ', static_cast<uint16_t>(kScreenColumns - row.length));
    VideoWriteAt(row, door.screenRows ? door.screenRows : kDefaultRows, 1, kNoticeAttribute);
}

}  // namespace

void PostSysopNotice(const Text& text) {
    door.sysopNotice = text;
    door.sysopNoticePending = 1;
}

void PrepareToWait() {
    FlushCapture();
    if (door.sysopNoticePending) {
        door.sysopNoticePending = 0;
        DrawNotice();
    }
}

void PauseMs(uint16_t milliseconds) {
    PrepareToWait();
    pc::DelayMs(milliseconds);
}
