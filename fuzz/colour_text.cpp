// Texts with @X colour codes, @CLS@ and other tokens and pause marks, any
// bytes, through PutColourText as the door's screens use it. The first byte
// picks plain text or ANSI, the status bar, localNoColour and capture; then
// come texts, each a length byte and that many bytes. A space is typed for
// every pause mark, so each pause ends.
//
// Checks: after every text the tracked cursor is on the screen and below the
// status bar, and nothing was written over the bar; a plain-text caller gets
// no colour sequence that the texts did not hold themselves.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz/support/check.h"
#include "fuzz/support/kit_session.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/capture_file.h"
#include "kit/output/colour_codes.h"
#include "platform/host/keyboard.h"
#include "platform/host/test_support.h"

namespace {

using namespace fuzz;

constexpr uint8_t kPauseMark = 1;

bool HoldsColourSequence(const std::string& bytes) {
    for (size_t at = bytes.find("\x1b["); at != std::string::npos; at = bytes.find("\x1b[", at + 1)) {
        size_t end = bytes.find_first_not_of("0123456789;", at + 2);
        if (end != std::string::npos && bytes[end] == 'm') return true;
    }
    return false;
}

std::string Captured() {
    std::ifstream in(DriveCPath() + "/TQCAP1.CAP", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Case {
    Bar bar;
    bool plain, capture;
    std::string_view texts;
};

void PutTexts(const Case& c) {
    InputReader input(reinterpret_cast<const uint8_t*>(c.texts.data()), c.texts.size());
    const uint8_t top = c.bar == Bar::On ? 3 : 1;
    const std::string bar = StatusBarCells();
    while (!input.Empty()) {
        std::string_view bytes = input.Bytes(input.Byte());
        Text text;
        text.AssignBytes(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint16_t>(bytes.size()));
        for (char ch : bytes)
            if (ch == kPauseMark) hostpc::keyboard::PushKey(' ');
        PutColourText(text);
        FUZZ_REQUIRE(door.cursorX >= 1 && door.cursorX <= 80, "the tracked column is on the screen: " + std::to_string(door.cursorX));
        FUZZ_REQUIRE(door.cursorY >= top && door.cursorY <= 25,
                "the tracked row is on the screen below the bar: " + std::to_string(door.cursorY));
        if (c.bar == Bar::On) FUZZ_REQUIRE(StatusBarCells() == bar, "nothing is written over the status bar: " + Shown(bytes));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    uint8_t options = input.Byte();
    static Case c;
    c = Case{options & 2 ? Bar::On : Bar::Off, (options & 1) != 0, (options & 8) != 0, input.Rest()};
    StartKitSession(c.bar);
    door.graphicsMode = c.plain ? "ASC" : "ANS";
    door.nodeConfig.setLocalNoColour(options & 4 ? 1 : 0);
    std::remove((DriveCPath() + "/TQCAP1.CAP").c_str());
    if (c.capture) {
        door.doorInfo.captureOn() = 1;
        OpenCaptureFile();
    }
    int exitCode = hostpc::test::RunProgram([] { PutTexts(c); });
    FUZZ_REQUIRE(exitCode == -1, "the texts end no session: exit " + std::to_string(exitCode));
    if (c.capture) {
        CloseCaptureFile();
        if (c.plain && c.texts.find('\x1b') == std::string_view::npos)
            FUZZ_REQUIRE(!HoldsColourSequence(Captured()), "a plain-text caller gets no colour sequences: " + Shown(Captured()));
    }
    return 0;
}
