// Bytes for the local ANSI interpreter, any bytes, through PutText as the
// door's cursor moves use it: the first byte picks the status bar and
// localNoColour, the rest is cut into texts of up to 255 bytes (a sequence
// may be split across two).
//
// Checks: after every byte the console cursor is inside the console window;
// after every text the tracked cursor is on the screen and below the status
// bar, and nothing was written over the bar.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/check.h"
#include "fuzz/support/kit_session.h"
#include "kit/lifecycle/door_state.h"
#include "kit/output/ansi_interpreter.h"
#include "kit/output/output.h"
#include "platform/platform.h"

namespace {

using namespace fuzz;

void CheckConsoleCursor(uint8_t ch) {
    uint8_t left = 0, top = 0, right = 0, bottom = 0;
    pc::ConsoleGetWindow(left, top, right, bottom);
    uint8_t x = pc::ConsoleWhereX(), y = pc::ConsoleWhereY();
    FUZZ_REQUIRE(x >= 1 && x <= right - left + 1 && y >= 1 && y <= bottom - top + 1,
            "the console cursor stays in the window after byte " + std::to_string(ch) + ": " + std::to_string(x) +
                "," + std::to_string(y));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    uint8_t options = input.Byte();
    Bar bar = options & 1 ? Bar::On : Bar::Off;
    StartKitSession(bar);
    door.nodeConfig.setLocalNoColour(options & 2 ? 1 : 0);
    const uint8_t top = bar == Bar::On ? 3 : 1;
    const std::string barCells = StatusBarCells();
    while (!input.Empty()) {
        std::string_view bytes = input.Bytes(1 + input.Byte() % 255);
        // Byte by byte through the interpreter, then the same text as the
        // output pipeline hands it over, which also tracks the cursor.
        for (char ch : bytes) {
            AnsiPutChar(static_cast<uint8_t>(ch));
            CheckConsoleCursor(static_cast<uint8_t>(ch));
        }
        Text text;
        text.AssignBytes(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint16_t>(bytes.size()));
        PutText(text);
        FUZZ_REQUIRE(door.cursorX >= 1 && door.cursorX <= 80, "the tracked column is on the screen: " + std::to_string(door.cursorX));
        FUZZ_REQUIRE(door.cursorY >= top && door.cursorY <= 25,
                "the tracked row is on the screen below the bar: " + std::to_string(door.cursorY));
        if (bar == Bar::On) FUZZ_REQUIRE(StatusBarCells() == barCells, "nothing is written over the status bar: " + Shown(bytes));
    }
    return 0;
}
