// What every drop-file reader's target checks of a call it took (the record
// the door gets from it), and of one it refused.
#pragma once

#include <string>

#include "fuzz/support/check.h"
#include "tools/tqnode/dropfiles/host_call.h"

namespace fuzz {

inline bool Printable(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// A refusal names the file and a line.
inline void CheckRefusal(const std::string& error, const std::string& fileName) {
    FUZZ_REQUIRE(error.rfind(fileName + " line ", 0) == 0, "a refusal names the file and the line: " + error);
}

// Values in their ranges; the record the door gets holds them.
inline void CheckCall(const tqnode::HostCall& c, bool nodeTold) {
    FUZZ_REQUIRE(nodeTold ? (c.node >= 1 && c.node <= 255) : c.node == 0, "node 1 to 255, or not told");
    FUZZ_REQUIRE(c.securityLevel >= 0 && c.securityLevel <= 255, "security level 0 to 255");
    FUZZ_REQUIRE(c.secondsLeft > 0, "a caller let in has time left");
    FUZZ_REQUIRE(c.timesOn >= 0 && c.uploadCount >= 0 && c.downloadCount >= 0 && c.byteLimit >= 0 &&
                     c.messagesPosted >= 0 && c.uploadBytes >= 0 && c.downloadBytes >= 0,
                 "counts and amounts 0 or more");
    FUZZ_REQUIRE(c.baud >= 0 && c.baud <= 115200, "a baud rate a UART has, or none");
    FUZZ_REQUIRE(Printable(c.name) && Printable(c.location) && Printable(c.confAccess), "texts without control bytes");
    using Kind = tqnode::FileLine::Kind;
    FUZZ_REQUIRE(c.line.kind != Kind::Serial || (c.line.comPort >= 1 && c.line.comPort <= 255), "COM1 to COM255");
    FUZZ_REQUIRE(c.line.kind != Kind::Handle || c.line.handle >= 2, "an inherited handle past standard output");
    const DoorInfo r = tqnode::HostCallRecord(c);
    FUZZ_REQUIRE(r.timeLeftSecs() > 0 && r.timeLeftSecs() <= tqnode::kMostSecondsLeft,
                 "the door's time left is more than 0 and at most its bound: " + std::to_string(r.timeLeftSecs()));
    FUZZ_REQUIRE(r.userName().length <= 30 && r.userName().length == c.name.size(), "the name fits its field");
    FUZZ_REQUIRE(r.localMode() == (c.line.kind == Kind::Local), "local exactly when the file says so");
    FUZZ_REQUIRE(r.baudRate() > 0, "a baud rate for the port");
}

}  // namespace fuzz
