// CHAIN.TXT as another BBS wrote it, any bytes.
//
// Checks: a file that is taken gives values in their ranges and a record the
// door can run on (host_call_checks.h), and never a node (the format tells
// none); one refused names its line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/host_call_checks.h"
#include "tools/tqnode/dropfiles/chain_txt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fuzz;
    tqnode::DropFileText text(std::string(reinterpret_cast<const char*>(data), size), "chain.txt");
    std::string error;
    auto call = tqnode::ReadChainTxt(text, {}, error);
    if (!call) {
        CheckRefusal(error, "chain.txt");
        return 0;
    }
    CheckCall(*call, false);
    return 0;
}
