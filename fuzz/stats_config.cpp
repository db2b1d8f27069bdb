// The stats door's own copy of the node configuration, any bytes: the whole
// door runs with it beside the demo board's records (a caller of security
// level 50, status bar on).
//
// Checks: every run of the door (support/door_session.h); with a whole
// record the door ends with exit code 0 and its rank gauge lights the rank
// whose level is the caller's (the first of equal levels; none when no level
// is), from the bottom, darkest first; a short copy ends the door with 100.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/check.h"
#include "fuzz/support/door_session.h"
#include "platform/host/test_support.h"

namespace {

using namespace fuzz;

constexpr uint8_t kGaugeColumn = 73;
constexpr uint8_t kGaugeBottomRow = 9 + 2;  // below the status bar
// The cells of the fullest gauge, bottom first.
constexpr uint8_t kFullGauge[5] = {0xDB, 0xDB, 0xB2, 0xB1, 0xB0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DoorFiles files;
    files.config = Bytes(FixtureConfig());
    DoorInfo caller = FixtureDropFile();
    files.dropFile = Bytes(caller);
    files.statsCopy.assign(reinterpret_cast<const char*>(data), size);
    DoorRun run = RunDoor(files);
    CheckEveryRun(files, run);
    if (size < NodeConfig::kSize) {
        FUZZ_REQUIRE(run.exitCode == 100, "a short stats copy ends the door with 100, got " + std::to_string(run.exitCode));
        return 0;
    }
    FUZZ_REQUIRE(run.exitCode == 0, "the door ends with 0, got " + std::to_string(run.exitCode));

    NodeConfig copy;
    std::copy(data, data + NodeConfig::kSize, copy.bytes);
    uint8_t rank = 0;
    for (uint8_t k = NodeConfig::kRankCount; k >= 1; --k)
        if (copy.rankLevel(k) == caller.securityLevel()) rank = k;
    for (uint8_t i = 0; i < NodeConfig::kRankCount; ++i) {
        uint8_t row = static_cast<uint8_t>(kGaugeBottomRow - i);
        uint8_t shown = hostpc::test::CellChar(row, kGaugeColumn);
        uint8_t expected = i < rank ? kFullGauge[NodeConfig::kRankCount - rank + i] : ' ';
        FUZZ_REQUIRE(shown == expected, "rank " + std::to_string(rank) + ": gauge cell " + std::to_string(i + 1) +
                                       " from the bottom shows " + std::to_string(shown) + ", expected " +
                                       std::to_string(expected));
    }
    return 0;
}
