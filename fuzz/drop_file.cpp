// The drop file TQDOOR.<node> as the BBS left it, any bytes: the whole door
// runs on it with the demo board's node configuration and a caller on COM1.
//
// Checks: every run of the door (support/door_session.h); the run ends with
// exit code 0 when the file holds a whole record (100 when it is short); with
// capture on, the capture file holds what the caller got (a backspace
// written once, sent as backspace, blank, backspace); a caller the door
// serves as plain text gets no colour sequence that the record's own texts
// did not bring.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/check.h"
#include "fuzz/support/door_session.h"
#include "kit/lifecycle/door_info.h"

namespace {

using namespace fuzz;

// The texts the stats screen shows; an ESC in one reaches the caller as it is.
bool ShownTextsHoldEscape(const std::string& record) {
    if (record.size() < DoorInfo::kSize) return false;
    DoorInfo info;
    std::copy(record.begin(), record.begin() + DoorInfo::kSize, info.bytes);
    for (const Text& text : {info.userLocation(), info.lastDateOn(), info.lastTimeOn(), info.sentBy()})
        for (uint8_t i = 0; i < text.length; ++i)
            if (text.chars[i] == 0x1B) return true;
    return false;
}

// An SGR sequence (ESC [ digits and semicolons m) anywhere in the bytes.
bool HoldsColourSequence(const std::string& wire) {
    for (size_t at = wire.find("\x1b["); at != std::string::npos; at = wire.find("\x1b[", at + 1)) {
        size_t end = wire.find_first_not_of("0123456789;", at + 2);
        if (end != std::string::npos && wire[end] == 'm') return true;
    }
    return false;
}

// The capture file's bytes as the caller gets them: a backspace goes out
// as backspace, blank, backspace.
std::string AsSent(const std::string& captured) {
    std::string out;
    for (char c : captured) out += c == '\b' ? std::string("\b \b") : std::string(1, c);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DoorFiles files;
    files.config = Bytes(FixtureConfig());
    files.dropFile.assign(reinterpret_cast<const char*>(data), size);
    files.statsCopy = files.config;
    DoorRun run = RunDoor(files);
    CheckEveryRun(files, run);

    int expected = size >= DoorInfo::kSize ? 0 : 100;
    FUZZ_REQUIRE(run.exitCode == expected, "a door run on this drop file ends with " + std::to_string(expected) +
                                          ", got " + std::to_string(run.exitCode));
    DoorInfo read;
    std::copy(files.dropFile.begin(), files.dropFile.begin() + std::min<size_t>(size, DoorInfo::kSize), read.bytes);
    if (size >= DoorInfo::kSize && read.captureOn() && !read.localMode())
        FUZZ_REQUIRE(run.wire == AsSent(run.capture), "the capture file holds what the caller got: " +
                                                          Shown(run.capture) + " for " + Shown(run.wire));
    if (size >= DoorInfo::kSize && run.graphicsMode == "ASC" && !ShownTextsHoldEscape(files.dropFile))
        FUZZ_REQUIRE(!HoldsColourSequence(run.wire), "a plain-text caller gets no colour sequences: " + Shown(run.wire));
    return 0;
}
