/*
 * Puts the virtual PC and the door's global state into a running local session without going
 * through the door's own startup. The machine's drive C is one temporary directory per process,
 * made on first use and shared by later sessions. A bar snapshot taken after the start can be
 * compared with a later one to detect writes into the bar.
 */
#include "fuzz/support/kit_session.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fuzz/support/check.h"
#include "fuzz/support/door_session.h"
#include "kit/lifecycle/door_state.h"
#include "kit/output/video_writer.h"
#include "platform/host/keyboard.h"
#include "platform/host/test_support.h"
#include "platform/platform.h"

namespace fuzz {

const std::string& DriveCPath() {
    static const std::string root = [] {
        char pattern[] = "/tmp/tq-fuzz-c-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) Fail("cannot make a drive C directory");
        static std::string kept = made;
        // Registered after kept is constructed, so at exit it runs before kept is destroyed.
        std::atexit([] { std::error_code ignored; std::filesystem::remove_all(kept, ignored); });
        return kept;
    }();
    return root;
}

void StartKitSession(Bar bar) {
    hostpc::test::MachineOptions options;
    options.driveC = DriveCPath();
    hostpc::test::ResetMachine(options);
    hostpc::keyboard::Reset();
    ResetDoorState();
    SelectVideoSegment();
    door.nodeNumber = 1;
    door.nodeConfig = FixtureConfig();
    // Replaces the fixture's C:\BBS, a directory this setup does not create.
    door.nodeConfig.setDropFileDir("C:");
    door.nodeConfig.setCaptureDir("C:");
    door.doorInfo = FixtureDropFile();
    door.doorInfo.localMode() = 1;
    door.doorInfo.captureOn() = 0;
    door.doorInfo.statusBarOn() = bar == Bar::On ? 1 : 0;
    door.graphicsMode = "ANS";
    door.screenRows = 25;
    door.cursorX = 1;
    door.cursorY = bar == Bar::On ? 3 : 1;
    door.sessionStartTicks = door.lastKeyTicks = door.lastRefreshTicks = pc::BiosTicks();
    // Cell 80 starts row 2: offset 160, character 'c' (80 % 26 = 2), attribute 0x1F.
    if (bar == Bar::On) {
        // Marks in the bar's rows, as DrawStatusBar would leave something there.
        for (uint16_t cell = 0; cell < 160; ++cell)
            pc::StoreVideoCell(videoSegment, static_cast<uint16_t>(cell * 2), static_cast<uint16_t>(0x1F00 | ('a' + cell % 26)));
        pc::ConsoleSetWindow(1, 3, 80, 25);
    }
}

// Gives 320 bytes, character then attribute, row by row; row 2 starts at byte 160.
std::string StatusBarCells() {
    std::string cells;
    for (uint8_t row = 1; row <= 2; ++row)
        for (uint8_t column = 1; column <= 80; ++column) {
            cells += static_cast<char>(hostpc::test::CellChar(row, column));
            cells += static_cast<char>(hostpc::test::CellAttribute(row, column));
        }
    return cells;
}

}  // namespace fuzz
