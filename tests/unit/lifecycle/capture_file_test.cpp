// The capture file kept in blocks: what reaches the disk at the door's waits,
// at close and at exit, and what a full disk does to a session.
#include <csignal>

#include "../control/control_fixture.h"
#include "kit/control/input.h"
#include "kit/lifecycle/capture_file.h"
#include "kit/output/output.h"
#include "kit/output/sysop_notice.h"
#include "platform/host/virtual_pc.h"

namespace control_test {
namespace {

class CaptureBlocks : public ControlFixture {
protected:
    // The file as it is on the disk, without writing out what is kept.
    std::string OnDisk() const { return FileText("TQCAP1.CAP"); }
};

struct WaitCase {
    const char* name;
    std::function<void()> wait;
};

class EveryWait : public CaptureBlocks, public testing::WithParamInterface<WaitCase> {};

TEST_P(EveryWait, WritesOutWhatWasCaptured) {
    StartCapture();
    SendRemote(MakeText("first"));
    SendRemote(MakeText(" second"));
    EXPECT_EQ(OnDisk(), "") << "kept until the door waits";
    GetParam().wait();
    EXPECT_EQ(OnDisk(), "first second");
}

INSTANTIATE_TEST_SUITE_P(
    Waits, EveryWait,
    testing::Values(WaitCase{"KeyPoll", [] { PollKey(); }}, WaitCase{"Pause", [] { PauseMs(50); }},
                    WaitCase{"Close", [] { CloseCaptureFile(); }},
                    WaitCase{"ExitStep", [] {
                                 pc::AddExitStep(CaptureExitStep);
                                 hostpc::test::RunProgram([] { pc::ExitProgram(2); });
                             }}),
    [](const testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

TEST_F(CaptureBlocks, LongTextsReachTheDiskWhole) {
    // More than a block at once, and many short texts: the file is the
    // texts in order, byte for byte.
    StartCapture();
    std::string sent;
    for (int i = 0; i < 40; ++i) {
        std::string text(i % 2 ? 255 : 7, static_cast<char>('a' + i % 26));
        SendRemote(MakeText(text));
        sent += text;
    }
    CloseCaptureFile();
    EXPECT_EQ(OnDisk(), sent);
}

// Ctrl-C on the Linux build ends the program at the next call into the
// machine; when that call is the block's own write, the exit step still
// writes the block, once.
TEST_F(CaptureBlocks, CtrlCAtTheBlocksWriteKeepsTheBlock) {
    StartCapture();
    SendRemote(MakeText("kept"));
    pc::AddExitStep(CaptureExitStep);
    hostpc::InstallSignalHandlers();
    raise(SIGINT);  // pending until the write looks at the machine

    EXPECT_EQ(Run([] { FlushCapture(); }), 255);

    signal(SIGINT, SIG_DFL);
    hostpc::ResetProgram();  // the signal is no longer pending
    EXPECT_EQ(OnDisk(), "kept");
}

TEST_F(CaptureBlocks, FullDiskStopsCapturingAndTellsTheSysop) {
    ShowBar();
    StartCapture();
    hostpc::test::SetDiskFree(5);
    SendRemote(MakeText("abcdefgh"));
    PollKey();
    EXPECT_EQ(OnDisk(), "abcde") << "what fitted stays";
    EXPECT_TRUE(door.doorInfo.captureOn()) << "the sysop's switch";
    EXPECT_FALSE(door.captureFile.open);
    EXPECT_EQ(ScreenText(1, 61, 14), "Flags:[Asc!f-]") << "the bar shows capture failed";
    EXPECT_EQ(ScreenText(25, 1, 46), "Capture failed: DOS error 101 on C:\\TQCAP1.CAP");
    EXPECT_EQ(hostpc::test::CellAttribute(25, 1), 0x4F);
    hostpc::test::SetDiskFree(-1);
    SendRemote(MakeText("after"));
    PollKey();
    EXPECT_EQ(OnDisk(), "abcde") << "capture stays off";

    // The shutdown still writes the drop file back, the switch as it was.
    EXPECT_EQ(Run([] { ShutdownAndExit(); }), 0);
    DoorInfo written;
    ASSERT_TRUE(ReadDropFile(written));
    EXPECT_EQ(written.captureOn(), 1);
}

}  // namespace
}  // namespace control_test
