// DOOR.SYS as another BBS wrote it, any bytes.
//
// Checks: a file that is taken gives values in their ranges and a record the
// door can run on (host_call_checks.h); one refused names its line; neither
// the messages nor the notes ever quote the password (line 14) where its
// text is found nowhere else. Written back after a door that used a minute and
// some and had the page bell switched, the file is taken again with the time
// left the door left, and with those lines put back it is the host's file
// byte for byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/host_call_checks.h"
#include "tools/tqnode/dropfiles/door_sys.h"

namespace {

using namespace fuzz;
using tqnode::DropFileText;

// Line 14's text as a message would quote it, when it is one a message could
// be seen to leak: in no other line.
std::string Password(const DropFileText& text) {
    std::string password = text.Line(14);
    if (password.empty()) return {};
    const std::string quoted = DropFileText::Quote(password);
    for (int line = 1; line <= text.LineCount(); ++line)
        if (line != 14 && (text.Raw(line).find(password) != std::string::npos ||
                           DropFileText::Quote(text.Line(line)) == quoted))  // the same first 40 characters
            return {};
    return quoted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DropFileText text(std::string(reinterpret_cast<const char*>(data), size), "door.sys");
    const std::string password = Password(text);
    std::string error;
    auto call = tqnode::ReadDoorSys(text, {}, error);
    if (!call) {
        CheckRefusal(error, "door.sys");
        FUZZ_REQUIRE(password.empty() || error.find(password) == std::string::npos, "no password in: " + error);
        return 0;
    }
    for (const std::string& note : call->notes)
        FUZZ_REQUIRE(password.empty() || note.find(password) == std::string::npos, "no password in: " + note);
    CheckCall(*call, true);

    DoorInfo before = tqnode::HostCallRecord(*call), after = before;
    after.setTimeLeftSecs(before.timeLeftSecs() - 61);
    after.sysopAvailable() = before.sysopAvailable() ? 0 : 1;
    const std::string back = tqnode::DoorSysWrittenBack(text, *call, before, after);
    DropFileText written(back, "door.sys");
    const int64_t left = tqnode::SecondsLeftAfter(*call, before, after);
    if (left >= 60) {  // with less than a minute the host's minutes say 0, and no door lets that caller in
        auto again = tqnode::ReadDoorSys(written, {}, error);
        FUZZ_REQUIRE(again.has_value(), "the file written back is taken: " + error + ": " + Shown(back));
        FUZZ_REQUIRE(again->secondsLeft == left, "the time left written back is read back: " +
                                                     std::to_string(again->secondsLeft) + ", not " + std::to_string(left));
        FUZZ_REQUIRE(again->sysopAvailable == (after.sysopAvailable() != 0), "the page bell written back is read back");
    }
    FUZZ_REQUIRE(written.WithLines({{8, text.Raw(8)}, {18, text.Raw(18)}, {19, text.Raw(19)}}) == text.Content(),
                 "only lines 8, 18 and 19 change: " + Shown(back));
    return 0;
}
