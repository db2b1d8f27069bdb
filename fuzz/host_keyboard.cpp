// The sysop's terminal as the virtual PC's keyboard decodes it, any bytes:
// the first byte picks the terminal description (none, xterm, linux, screen,
// vt100), the rest comes in reads, each a length byte (1 to 16 bytes follow)
// and a byte of the pause before the next read (0 to 255 ms, so escape
// sequences are cut off by the 50 ms gap or not).
//
// Checks: the keyboard buffer always holds whole keys: a plain key, or 0
// followed by a scan code; never more keys than bytes typed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/check.h"
#include "fuzz/support/keyboard_keys.h"
#include "platform/host/keyboard.h"

namespace {

using namespace fuzz;
namespace keyboard = hostpc::keyboard;

constexpr uint64_t kMs = 1'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    const char* const terminals[5] = {"", "xterm", "linux", "screen", "vt100"};
    keyboard::Reset();
    keyboard::UseTerminalType(terminals[input.Byte() % 5]);
    uint64_t now = 1'000'000'000;
    size_t typed = 0, keys = 0;
    while (!input.Empty()) {
        std::string_view bytes = input.Bytes(1 + input.Byte() % 16);
        uint64_t pause = input.Byte() * kMs;
        keyboard::FeedTerminalBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now);
        typed += bytes.size();
        now += pause;
        keyboard::Service(now);
        keys += TakeWholeKeys();
    }
    keyboard::Service(now + 1000 * kMs);  // whatever was still pending is decided
    keys += TakeWholeKeys();
    FUZZ_REQUIRE(keys <= typed, "no more keys than bytes typed: " + std::to_string(keys) + " for " + std::to_string(typed));
    return 0;
}
