// A fresh virtual PC and door state for the output tests, in local mode,
// with the capture file open in a temporary drive C so that everything the
// pipeline hands to the caller can be read back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/counted_string.h"
#include "kit/lifecycle/capture_file.h"
#include "kit/lifecycle/door_state.h"
#include "kit/lifecycle/lifecycle.h"
#include "kit/output/video_writer.h"
#include "platform/host/test_support.h"
#include "platform/platform.h"

namespace output_test {

inline Text MakeText(const std::string& s) {
    Text text;
    text.AssignBytes(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint16_t>(s.size()));
    return text;
}

inline std::string Str(const Text& text) {
    return std::string(reinterpret_cast<const char*>(text.chars), text.length);
}

class OutputFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        driveC_ = std::filesystem::temp_directory_path() /
                  ("tq_output_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
        std::filesystem::create_directories(driveC_);
        hostpc::test::MachineOptions options;
        options.driveC = driveC_.string();
        hostpc::test::ResetMachine(options);
        ResetDoorState();
        SelectVideoSegment();
        door.doorInfo.localMode() = 1;
        door.screenRows = 25;
        door.cursorX = 1;
        door.cursorY = 1;
        door.graphicsMode = "ANS";
        pc::ConsoleClearWindow();
    }

    void TearDown() override {
        if (door.captureFile.open) CloseCaptureFile();
        std::filesystem::remove_all(driveC_);
    }

    // A fresh machine for the next case of a table.
    void Restart() {
        TearDown();
        SetUp();
    }

    // Opens TQCAP1.CAP in drive C's root.
    void StartCapture() {
        door.nodeNumber = 1;
        door.nodeConfig.setCaptureDir("C:");
        door.doorInfo.captureOn() = 1;
        OpenCaptureFile();
        ASSERT_TRUE(door.captureFile.open);
    }

    // Everything captured so far, written out first.
    std::string Captured() const {
        FlushCapture();
        for (const auto& entry : std::filesystem::directory_iterator(driveC_)) {
            std::string name = entry.path().filename().string();
            for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            if (name == "TQCAP1.CAP") {
                std::ifstream in(entry.path(), std::ios::binary);
                return std::string(std::istreambuf_iterator<char>(in), {});
            }
        }
        return "<no capture file>";
    }

    // Screen characters of one row from a column.
    static std::string ScreenText(uint8_t row, uint8_t column, size_t count) {
        std::string s;
        for (size_t i = 0; i < count; ++i)
            s += static_cast<char>(hostpc::test::CellChar(row, static_cast<uint8_t>(column + i)));
        return s;
    }

    static void PutMarker(uint8_t row, uint8_t column, uint8_t ch = 'Z') {
        pc::StoreVideoCell(videoSegment, static_cast<uint16_t>((row - 1) * 160 + (column - 1) * 2),
                           static_cast<uint16_t>(0x0700 | ch));
    }

    std::filesystem::path driveC_;
};

}  // namespace output_test
