#include "fuzz/support/door_session.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "door/stats_door.h"
#include "fuzz/support/check.h"
#include "fuzz/support/kit_session.h"
#include "kit/lifecycle/door_state.h"
#include "platform/host/machine.h"
#include "platform/host/test_support.h"
#include "platform/host/uart_test_port.h"
#include "tools/tqnode/dropfiles/default_records.h"

namespace fuzz {
namespace {

namespace fs = std::filesystem;

// Drive C with the BBS's directory and the stats door's.
fs::path DriveC() {
    fs::path root = DriveCPath();
    fs::create_directories(root / "BBS");
    fs::create_directories(root / "STATS");
    return root;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) Fail("cannot write " + path.string());
}

bool ReadFile(const fs::path& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

// A directory of the configuration as the door will take it, kept on drive
// C: a relative one would be taken from this process's directory, and ".."
// there climbs anywhere on the host, where a fuzzed record must not write.
// A separator after the drive letter (or at the start) makes it a path from
// C:'s root, which ".." never leaves.
void KeepOnDriveC(std::string& config, uint16_t offset, uint16_t room) {
    if (config.size() < static_cast<size_t>(offset) + room) return;
    uint8_t length = static_cast<uint8_t>(config[offset]);
    if (length > room - 1) length = static_cast<uint8_t>(room - 1);
    std::string path = config.substr(offset + 1, length);
    size_t afterDrive = path.size() >= 2 && path[1] == ':' ? 2 : 0;
    if (afterDrive < path.size() && (path[afterDrive] == '\\' || path[afterDrive] == '/')) return;
    path.insert(afterDrive, 1, '\\');
    if (path.size() > static_cast<size_t>(room - 1)) path.resize(room - 1);
    config[offset] = static_cast<char>(path.size());
    config.replace(offset + 1, path.size(), path);
}

// DOS error numbers a file operation of the kit may end the program with.
bool IsDosErrorExit(int code) {
    switch (code) {
    case 2: case 3: case 4: case 5: case 100: case 101: return true;
    default: return false;
    }
}

}  // namespace

NodeConfig FixtureConfig() { return tqnode::MakeNodeConfig("C:\\BBS"); }
DoorInfo FixtureDropFile() { return tqnode::MakeSampleCaller(); }

std::string Bytes(const NodeConfig& config) {
    return std::string(reinterpret_cast<const char*>(config.bytes), NodeConfig::kSize);
}
std::string Bytes(const DoorInfo& info) { return std::string(reinterpret_cast<const char*>(info.bytes), DoorInfo::kSize); }

DoorRun RunDoor(const DoorFiles& files) {
    const fs::path root = DriveC();
    // The capture file and anything else a run left behind go; the three
    // records are written anew.
    for (const char* dir : {"BBS", "STATS"})
        for (const auto& entry : fs::directory_iterator(root / dir)) fs::remove_all(entry.path());
    std::string config = files.config;
    KeepOnDriveC(config, NodeConfig::kDropFileDir, NodeConfig::kDropFileDirRoom);
    KeepOnDriveC(config, NodeConfig::kCaptureDir, NodeConfig::kCaptureDirRoom);
    WriteFile(root / "BBS" / "CONFIG.1", config);
    WriteFile(root / "BBS" / "TQDOOR.1", files.dropFile);
    WriteFile(root / "STATS" / "CONFIG.1", files.statsCopy);

    hostpc::test::MachineOptions options;
    options.driveC = root.string();
    hostpc::test::ResetMachine(options);
    hostpc::test::SetArguments({"1", "C:\\STATS"});
    hostpc::test::SetEnvironment("SYSTEM", "C:\\BBS\\");
    hostpc::test::UartTestOptions line;
    line.pacing = hostpc::LinePacing::kUnpaced;
    auto caller = std::make_unique<hostpc::test::UartTestPort>(0x3F8, 4, line);
    ResetDoorState();

    DoorRun run;
    run.exitCode = hostpc::test::RunProgram([] { ProgramMain(); });
    // What the UART still holds leaves on the virtual clock.
    hostpc::WaitUntil(hostpc::NowNs() + 50'000'000);
    run.wire = caller->TransmittedText();
    run.cursorX = door.cursorX;
    run.cursorY = door.cursorY;
    run.screenRows = door.screenRows;
    run.graphicsMode.assign(reinterpret_cast<const char*>(door.graphicsMode.chars), door.graphicsMode.length);
    run.dropFileThere = ReadFile(root / "BBS" / "TQDOOR.1", run.dropFileAfter);
    ReadFile(root / "BBS" / "TQCAP1.CAP", run.capture);
    caller.reset();
    return run;
}

void CheckEveryRun(const DoorFiles& files, const DoorRun& run) {
    FUZZ_REQUIRE(run.exitCode == 0 || IsDosErrorExit(run.exitCode),
            "the door ends with 0 or a DOS error number, got " + std::to_string(run.exitCode));
    FUZZ_REQUIRE(run.dropFileThere, "the drop file is still there after the run");

    const std::string& before = files.dropFile;
    const std::string& after = run.dropFileAfter;
    if (after != before) {
        // Written back: the record read, whole, with only the time left new
        // (a capture file that fails leaves captureOn as it was).
        FUZZ_REQUIRE(before.size() >= DoorInfo::kSize, "a drop file shorter than its record is never written back");
        FUZZ_REQUIRE(after.size() == DoorInfo::kSize,
                "the drop file written back is one record, got " + std::to_string(after.size()) + " bytes");
        for (uint16_t i = 0; i < DoorInfo::kSize; ++i) {
            bool timeLeft = i >= DoorInfo::kTimeLeftSecs && i < DoorInfo::kTimeLeftSecs + 4;
            if (!timeLeft && after[i] != before[i])
                Fail("the drop file comes back as read except the time left; byte " + std::to_string(i) + " changed");
        }
        DoorInfo read, written;
        std::copy(before.begin(), before.begin() + DoorInfo::kSize, read.bytes);
        std::copy(after.begin(), after.end(), written.bytes);
        int64_t spent = static_cast<int64_t>(read.timeLeftSecs()) - written.timeLeftSecs();
        // The run lasts seconds on the virtual clock; a count at its lower
        // limit stays there.
        FUZZ_REQUIRE(spent >= 0 && spent < 3600,
                "the time left only goes down, by the run's seconds: " + std::to_string(read.timeLeftSecs()) +
                    " became " + std::to_string(written.timeLeftSecs()));
    }

    if (run.screenRows != 0) {
        FUZZ_REQUIRE(run.cursorX >= 1 && run.cursorX <= 80, "the tracked column is on the screen: " + std::to_string(run.cursorX));
        FUZZ_REQUIRE(run.cursorY >= 1 && run.cursorY <= run.screenRows,
                "the tracked row is on the screen: " + std::to_string(run.cursorY));
    }
}

}  // namespace fuzz
