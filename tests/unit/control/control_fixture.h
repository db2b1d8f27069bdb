// A fresh virtual PC and door state for the input and supervision tests: a
// session as DoorStart leaves it (local mode unless a test puts a caller on
// COM1), drive C in a temporary directory holding the session files, and the
// virtual clock.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "common/counted_string.h"
#include "kit/lifecycle/capture_file.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/lifecycle.h"
#include "kit/output/video_writer.h"
#include "platform/host/keyboard.h"
#include "platform/host/machine.h"
#include "platform/host/test_support.h"
#include "platform/host/uart_test_port.h"
#include "platform/platform.h"
#include "serial/port.h"

namespace control_test {

constexpr uint32_t kStartTicks = 0x40000;

// Whole seconds as BIOS ticks, rounded up so that ElapsedSecs gives at
// least `seconds` (18.2 ticks a second).
constexpr uint32_t TicksFor(uint32_t seconds) { return (seconds * 91 + 4) / 5; }

inline Text MakeText(const std::string& s) {
    Text text;
    text.AssignBytes(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint16_t>(s.size()));
    return text;
}

inline std::string Str(const Text& text) { return std::string(reinterpret_cast<const char*>(text.chars), text.length); }

inline size_t CountOf(const std::string& haystack, const std::string& needle) {
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
    return count;
}

// The caller hangs up at a given time of the machine clock.
class HangupAt : public hostpc::Pollable {
public:
    HangupAt(hostpc::test::UartTestPort& line, uint64_t atNs) : line_(line), atNs_(atNs) {}
    void Service(uint64_t nowNs) override {
        if (!done_ && nowNs >= atNs_) {
            done_ = true;
            line_.Hangup();
        }
    }
    uint64_t NextDeadlineNs() override { return done_ ? UINT64_MAX : atNs_; }

private:
    hostpc::test::UartTestPort& line_;
    uint64_t atNs_;
    bool done_ = false;
};

class ControlFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        driveC_ = std::filesystem::temp_directory_path() /
                  ("tq_control_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
        std::filesystem::create_directories(driveC_);
        hostpc::test::MachineOptions options;
        options.driveC = driveC_.string();
        options.startTicks = kStartTicks;
        hostpc::test::ResetMachine(options);
        hostpc::keyboard::Reset();
        ResetDoorState();
        SelectVideoSegment();

        door.nodeNumber = 1;
        door.nodeConfig.setCaptureDir("C:");
        door.nodeConfig.setDropFileDir("C:");
        door.nodeConfig.setStatusFg(14);
        door.nodeConfig.setStatusBg(1);
        door.nodeConfig.setStatusPagedFg(12);
        door.doorInfo.localMode() = 1;
        door.doorInfo.setUserName("Ann Caller");
        door.doorInfo.setTimeLeftSecs(3600);
        door.graphicsMode = "ANS";
        door.screenRows = 25;
        door.cursorX = 1;
        door.cursorY = 1;
        door.sessionStartTicks = door.lastKeyTicks = door.lastRefreshTicks = pc::BiosTicks();
    }

    void TearDown() override {
        if (hangup_) hostpc::RemovePollable(hangup_.get());
        if (door.captureFile.open) CloseCaptureFile();
        if (door.port) PortClose(door.port);
        caller_.reset();
        std::filesystem::remove_all(driveC_);
    }

    // The status bar shown, as DoorStart leaves it.
    void ShowBar() {
        door.doorInfo.statusBarOn() = 1;
        pc::ConsoleSetWindow(1, 3, 80, 25);
    }

    // Capture on: everything sent to the caller lands in TQCAP1.CAP.
    void StartCapture() {
        door.doorInfo.captureOn() = 1;
        OpenCaptureFile();
        ASSERT_TRUE(door.captureFile.open);
    }

    // A caller on COM1 with carrier, the port open at 9600 8N1 as the door
    // kit opens it.
    hostpc::test::UartTestPort& ConnectCaller() {
        hostpc::test::UartTestOptions options;
        options.pacing = hostpc::LinePacing::kUnpaced;
        caller_ = std::make_unique<hostpc::test::UartTestPort>(0x3F8, 4, options);
        PortLayerInit();
        UartDriverInit();
        door.doorInfo.localMode() = 0;
        door.nodeConfig.setComPort(1);
        PortOpen(door.port, 0, 1000, 1000);
        EXPECT_EQ(PortStatus, 0) << "port open";
        PortSetLine(door.port, 9600, 0, 8, 1);
        return *caller_;
    }

    // The caller (caller_) hangs up `afterNs` from now on the machine clock.
    void HangUpAfterNs(uint64_t afterNs) {
        hangup_ = std::make_unique<HangupAt>(*caller_, hostpc::NowNs() + afterNs);
        hostpc::AddPollable(hangup_.get());
    }

    // Lets the line deliver what the caller sent.
    static void Settle() {
        for (int i = 0; i < 50; ++i) {
            hostpc::AdvanceClockNs(1'000'000);
            hostpc::Pump();
        }
    }

    static void SetTicksAfterStart(uint32_t ticks) { hostpc::test::SetBiosTicks(kStartTicks + ticks); }

    static void PushText(const std::string& s) {
        for (unsigned char ch : s) hostpc::keyboard::PushKey(ch);
    }

    std::string FileText(const std::string& upperName) const {
        for (const auto& entry : std::filesystem::directory_iterator(driveC_)) {
            std::string name = entry.path().filename().string();
            for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            if (name == upperName) {
                std::ifstream in(entry.path(), std::ios::binary);
                return std::string(std::istreambuf_iterator<char>(in), {});
            }
        }
        return "";
    }
    bool FileExistsOnC(const std::string& upperName) const {
        for (const auto& entry : std::filesystem::directory_iterator(driveC_)) {
            std::string name = entry.path().filename().string();
            for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            if (name == upperName) return true;
        }
        return false;
    }
    // Everything captured so far, written out first.
    std::string Captured() const {
        FlushCapture();
        return FileText("TQCAP1.CAP");
    }

    // The drop file as the shutdown wrote it back.
    bool ReadDropFile(DoorInfo& info) const {
        std::string bytes = FileText("TQDOOR.1");
        if (bytes.size() != DoorInfo::kSize) return false;
        std::copy(bytes.begin(), bytes.end(), info.bytes);
        return true;
    }

    // Characters of a screen row, from a column.
    static std::string ScreenText(uint8_t row, uint8_t column, size_t count) {
        std::string s;
        for (size_t i = 0; i < count; ++i) s += static_cast<char>(hostpc::test::CellChar(row, static_cast<uint8_t>(column + i)));
        return s;
    }

    static int Run(const std::function<void()>& body) { return hostpc::test::RunProgram(body); }

    std::filesystem::path driveC_;
    std::unique_ptr<hostpc::test::UartTestPort> caller_;
    std::unique_ptr<HangupAt> hangup_;
};

}  // namespace control_test
