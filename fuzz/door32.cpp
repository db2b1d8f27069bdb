// DOOR32.SYS as another BBS wrote it, any bytes.
//
// Checks: a file that is taken gives values in their ranges (comm type 0 to
// 2, a handle for a line, node 1 to 255, security level 0 to 255, emulation
// 0 to 4) and names without control bytes; written out again as eleven
// lines, it is taken again with the same values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/check.h"
#include "tools/tqnode/dropfiles/door32_sys.h"

namespace {

using namespace fuzz;
using tqnode::Door32;

bool Printable(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

std::string Written(const Door32& d) {
    std::string out;
    for (const std::string& line :
         {std::to_string(d.commType), std::to_string(d.handle), std::to_string(d.baud), d.bbsName, std::string("7"),
          d.realName, d.alias, std::to_string(d.securityLevel), std::to_string(d.minutesLeft),
          std::to_string(d.emulation), std::to_string(d.node)})
        out += line + "\r\n";
    return out;
}

bool Same(const Door32& a, const Door32& b) {
    return a.commType == b.commType && a.handle == b.handle && a.baud == b.baud && a.bbsName == b.bbsName &&
           a.realName == b.realName && a.alias == b.alias && a.securityLevel == b.securityLevel &&
           a.minutesLeft == b.minutesLeft && a.emulation == b.emulation && a.node == b.node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string content(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto parsed = tqnode::ParseDoor32(content, error);
    if (!parsed) {
        FUZZ_REQUIRE(!error.empty(), "a refused DOOR32.SYS says why");
        return 0;
    }
    const Door32& d = *parsed;
    FUZZ_REQUIRE(d.commType >= 0 && d.commType <= 2, "comm type 0 to 2");
    FUZZ_REQUIRE(d.commType == 0 || d.handle >= 0, "a serial or telnet caller has a line handle");
    FUZZ_REQUIRE(d.node >= 1 && d.node <= 255, "node 1 to 255");
    FUZZ_REQUIRE(d.securityLevel >= 0 && d.securityLevel <= 255, "security level 0 to 255");
    FUZZ_REQUIRE(d.emulation >= 0 && d.emulation <= 4, "emulation 0 to 4");
    FUZZ_REQUIRE(d.baud >= 0, "a baud rate of 0 or more");
    FUZZ_REQUIRE(Printable(d.realName) && Printable(d.alias), "names without control bytes");

    auto again = tqnode::ParseDoor32(Written(d), error);
    FUZZ_REQUIRE(again.has_value(), "DOOR32.SYS written from the values is taken: " + error + ": " + Shown(Written(d)));
    FUZZ_REQUIRE(Same(d, *again), "DOOR32.SYS written from the values gives them again: " + Shown(Written(d)));
    return 0;
}
