// A key script (HOSTPC_KEYS), any bytes, read from a file as the virtual PC
// reads it.
//
// Checks: a script that is taken plays only whole keys into the keyboard
// buffer (a plain key, or 0 followed by a scan code), all of them by the time
// its last key is due, and never more keys than its lines could name.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/support/check.h"
#include "fuzz/support/keyboard_keys.h"
#include "platform/host/keyboard.h"

namespace {

using namespace fuzz;
namespace keyboard = hostpc::keyboard;

const std::string& ScriptPath() {
    static const std::string path = [] {
        char pattern[] = "/tmp/tq-fuzz-keys-XXXXXX";
        int fd = mkstemp(pattern);
        if (fd < 0) Fail("cannot make the script file");
        close(fd);
        static std::string made = pattern;
        std::atexit([] { std::remove(made.c_str()); });
        return made;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* file = std::fopen(ScriptPath().c_str(), "wb");
    if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) Fail("cannot write the script");
    keyboard::Reset();
    // The script's own complaints go to stderr; a refused script plays nothing.
    if (!keyboard::LoadScript(ScriptPath().c_str(), 0)) {
        keyboard::Service(UINT64_MAX);
        FUZZ_REQUIRE(!keyboard::KeyPressed(), "a refused script plays no key");
        return 0;
    }
    // Every key is due by the end of time; the buffer empties as it is read.
    size_t keys = 0;
    for (;;) {
        keyboard::Service(UINT64_MAX);
        if (!keyboard::KeyPressed()) break;
        keys += TakeWholeKeys();
    }
    FUZZ_REQUIRE(keyboard::NextDeadlineNs() == UINT64_MAX, "nothing of the script is left once every key is read");
    FUZZ_REQUIRE(keys <= size, "no more keys than the script has bytes");
    return 0;
}
