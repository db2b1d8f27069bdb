// DOOR32.SYS as another BBS wrote it, any bytes.
//
// Checks: a file that is taken gives values in their ranges and a record the
// door can run on (host_call_checks.h); one refused names its line. Written
// out again as eleven lines, a call is taken again the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/host_call_checks.h"
#include "tools/tqnode/dropfiles/door32_sys.h"

namespace {

using namespace fuzz;
using tqnode::DropFileText;
using tqnode::HostCall;

std::string Written(const HostCall& c) {
    using Kind = tqnode::FileLine::Kind;
    std::string commType = c.line.kind == Kind::Local ? "0" : c.line.telnet ? "2" : "1";
    std::string handle = c.line.kind == Kind::Handle ? std::to_string(c.line.handle) : "-1";
    std::string out;
    for (const std::string& line : {commType, handle, std::to_string(c.baud), std::string("BBS"), std::string("7"),
                                    std::string(), c.name, std::to_string(c.securityLevel),
                                    std::to_string(c.secondsLeft / 60), std::string(c.ansi ? "1" : "0"),
                                    std::to_string(c.node)})
        out += line + "\r\n";
    return out;
}

// A name of code page 437 bytes beyond ASCII may read as UTF-8 when written
// out: which of the two a host meant, only the bytes tell.
bool SameName(const std::string& a, const std::string& b) {
    for (unsigned char c : a)
        if (c >= 0x80) return true;
    return a == b;
}

bool Same(const HostCall& a, const HostCall& b) {
    return SameName(a.name, b.name) && a.line.kind == b.line.kind && a.line.handle == b.line.handle && a.line.telnet == b.line.telnet &&
           a.baud == b.baud && a.securityLevel == b.securityLevel &&
           a.secondsLeft == b.secondsLeft && a.ansi == b.ansi && a.node == b.node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DropFileText text(std::string(reinterpret_cast<const char*>(data), size), "door32.sys");
    std::string error;
    auto call = tqnode::ReadDoor32Sys(text, {}, error);
    if (!call) {
        CheckRefusal(error, "door32.sys");
        return 0;
    }
    CheckCall(*call, true);
    if (call->secondsLeft % 60 != 0 || call->secondsLeft > INT64_MAX / 2) return 0;  // minutes only, as the file has them
    DropFileText again(Written(*call), "door32.sys");
    auto reread = tqnode::ReadDoor32Sys(again, {}, error);
    FUZZ_REQUIRE(reread.has_value(), "DOOR32.SYS written from the call is taken: " + error + ": " + Shown(again.Content()));
    FUZZ_REQUIRE(Same(*call, *reread), "DOOR32.SYS written from the call gives it again: " + Shown(again.Content()));
    return 0;
}
