// DORINFOx.DEF as another BBS wrote it, any bytes, read with either of the
// two graphics conventions.
//
// Checks: a file that is taken gives values in their ranges and a record the
// door can run on (host_call_checks.h), and the same call either way but
// for ANSI, which the convention 2 never gives where 1 does not; one refused
// names its line, and is refused either way.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/host_call_checks.h"
#include "tools/tqnode/dropfiles/dorinfo_def.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fuzz;
    tqnode::DropFileText text(std::string(reinterpret_cast<const char*>(data), size), "dorinfo1.def");
    std::string error, error2;
    auto one = tqnode::ReadDorinfoDef(text, {1, false}, error);
    auto two = tqnode::ReadDorinfoDef(text, {2, false}, error2);
    FUZZ_REQUIRE(one.has_value() == two.has_value(), "the graphics convention refuses nothing");
    if (!one) {
        CheckRefusal(error, "dorinfo1.def");
        return 0;
    }
    CheckCall(*one, false);
    FUZZ_REQUIRE(!two->ansi || one->ansi, "2 for ANSI gives ANSI only where 1 does");
    FUZZ_REQUIRE(one->name == two->name && one->secondsLeft == two->secondsLeft && one->line.kind == two->line.kind,
                 "the same call either way");
    return 0;
}
