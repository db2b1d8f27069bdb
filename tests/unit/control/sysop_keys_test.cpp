// The sysop's hot keys, as the input poll hands them over, and the pause
// prompt waiting through the poll.
#include <cstring>

#include "control_fixture.h"
#include "kit/control/input.h"
#include "kit/control/status_bar.h"
#include "kit/output/colour_codes.h"

namespace control_test {
namespace {

// The field starts at column 61 and "Flags:[" takes seven columns, so the letters stand at 68 to
// 72.
constexpr uint8_t kFlagsLetters = 61 + 7;  // column of the first of the five letters

class SysopKeys : public ControlFixture {
protected:
    // Queues one extended key and polls once. The 0 means the poll dealt with the key itself and
    // had nothing to hand on.
    void PressScan(uint8_t scan) {
        hostpc::keyboard::PushExtendedKey(scan);
        EXPECT_EQ(PollKey(), 0) << "an extended key never reaches the door";
    }
    static std::string FlagLetters() { return ScreenText(1, kFlagsLetters, 5); }
};

struct SwitchCase {
    const char* name;
    uint8_t scan;
    // A function and not a value, because the state is read again after each press.
    std::function<bool()> isOn;
    const char* lettersAfter;  // the flags field: graphics, S, C, capture, F
};

class Switches : public SysopKeys, public testing::WithParamInterface<SwitchCase> {};

// Compares with the state before the press and not with a fixed value, because the graphics mode
// starts on while the other four switches start off. The second press must restore both the state
// and the letter.
TEST_P(Switches, ToggleAndRedrawTheFlagsField) {
    const SwitchCase& c = GetParam();
    ShowBar();
    DrawStatusBar(1);
    ASSERT_EQ(FlagLetters(), "Ascqf");
    bool before = c.isOn();
    PressScan(c.scan);
    EXPECT_NE(c.isOn(), before);
    EXPECT_EQ(FlagLetters(), c.lettersAfter);
    EXPECT_FALSE(door.sysopInterrupt) << "switches do not interrupt a prompt";
    PressScan(c.scan);
    EXPECT_EQ(c.isOn(), before);
    EXPECT_EQ(FlagLetters(), "Ascqf");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Switches,
    testing::Values(SwitchCase{"AltA", 30, [] { return door.graphicsMode.Equals("ANS"); }, "ascqf"},
                    SwitchCase{"AltS", 31, [] { return door.doorInfo.flagS() != 0; }, "AScqf"},
                    SwitchCase{"AltC", 46, [] { return door.doorInfo.sysopAvailable() != 0; }, "AsCqf"},
                    SwitchCase{"AltF", 33, [] { return door.doorInfo.flagF() != 0; }, "AscqF"},
                    SwitchCase{"AltQ", 16, [] { return door.doorInfo.captureOn() != 0; }, "AscQf"}),
    [](const testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

TEST_F(SysopKeys, SwitchesWorkWithTheBarHiddenAndShowLater) {
    // Markers where the letters would go; a redraw while the bar is hidden would replace them.
    PutStatusText(kFlagsLetters, 1, "ZZZZZ", 7, 0);
    PressScan(31);  // Alt-S
    PressScan(30);  // Alt-A: ANS becomes ASC
    EXPECT_TRUE(door.doorInfo.flagS());
    EXPECT_TRUE(door.graphicsMode.Equals("ASC"));
    EXPECT_EQ(FlagLetters(), "ZZZZZ") << "nothing drawn while hidden";
    // Showing the bar draws it from the current state, so both switches changed while it was
    // hidden appear at once.
    PressScan(68);  // F10 shows the bar
    EXPECT_EQ(FlagLetters(), "aScqf");
    PressScan(30);
    EXPECT_TRUE(door.graphicsMode.Equals("ANS")) << "ASC becomes ANS";
}

struct CaptureCase {
    const char* name;
    const char* existing;  // content of TQCAP1.CAP before, or nullptr
    const char* after;
};

class CaptureToggle : public SysopKeys, public testing::WithParamInterface<CaptureCase> {};

// Text sent between the two presses reaches the file and text sent after the second does not, so
// `after` ends in "new" and never holds "lost".
TEST_P(CaptureToggle, AltQTwiceOpensAndClosesTheFile) {
    const CaptureCase& c = GetParam();
    if (c.existing) {
        // The stream lives in this block, so the file is written and closed before Alt-Q opens it.
        // Binary mode keeps the 0x1A byte as it is.
        std::ofstream out(driveC_ / "TQCAP1.CAP", std::ios::binary);
        out << c.existing;
    }
    PressScan(16);
    EXPECT_TRUE(door.captureFile.open);
    PutColourText("new");
    PressScan(16);
    EXPECT_FALSE(door.captureFile.open);
    EXPECT_FALSE(door.doorInfo.captureOn());
    PutColourText("lost");
    EXPECT_EQ(Captured(), c.after);
}

// Ctrl-Z marks the end of a DOS text file, so "def" behind it is dropped and "new" follows "abc".
// The literal is split because d, e and f are hex digits and would otherwise be read as part of
// the \x escape.
INSTANTIATE_TEST_SUITE_P(Files, CaptureToggle,
                         testing::Values(CaptureCase{"Created", nullptr, "new"},
                                         CaptureCase{"AppendedTo", "old", "oldnew"},
                                         CaptureCase{"CutAtCtrlZ", "abc\x1a" "def", "abcnew"}),
                         [](const testing::TestParamInfo<CaptureCase>& info) { return std::string(info.param.name); });

TEST_F(SysopKeys, CaptureIntoAMissingDirectoryFailsAndKeepsTheSwitch) {
    ShowBar();
    DrawStatusBar(1);
    door.nodeConfig.setCaptureDir("C:\\NOWHERE");
    // The session goes on: the key returns, and so does the next poll.
    EXPECT_EQ(Run([&] {
                  // The first poll takes the key and fails to open the file, and the second must
                  // also return. Run gives -1 when the door was not ended.
                  PressScan(16);
                  PollKey();
              }),
              -1);
    // The switch and the file are separate states: the switch stays on, the file is not open, and
    // the flags field shows '!' in place of the Q.
    EXPECT_TRUE(door.doorInfo.captureOn()) << "the sysop's switch";
    EXPECT_TRUE(door.captureFailed);
    EXPECT_FALSE(door.captureFile.open);
    EXPECT_EQ(FlagLetters(), "Asc!f");
    std::string notice = "Capture failed: DOS error 3 on C:\\NOWHERE\\TQCAP1.CAP";
    // The whole row is compared, so the notice must also have cleared the columns behind it.
    notice.resize(80, ' ');
    EXPECT_EQ(ScreenText(25, 1, 80), notice) << "the sysop is told at the next wait";
    PutColourText("not captured");
    EXPECT_FALSE(FileExistsOnC("TQCAP1.CAP"));
}

class EndKeys : public SysopKeys, public testing::WithParamInterface<uint8_t> {};

// The time written back is what was left at the key press: 1000 - 100 = 900 seconds.
TEST_P(EndKeys, EndTheDoorThroughTheShutdown) {
    door.doorInfo.setTimeLeftSecs(1000);
    SetTicksAfterStart(TicksFor(100));
    // Makes the last key as recent as the poll, so that inactivity cannot be what ends the door.
    door.lastKeyTicks = pc::BiosTicks();
    hostpc::keyboard::PushExtendedKey(GetParam());
    EXPECT_EQ(Run([] { PollKey(); }), 0);
    DoorInfo written;
    ASSERT_TRUE(ReadDropFile(written));
    EXPECT_EQ(written.timeLeftSecs(), 900);
}

INSTANTIATE_TEST_SUITE_P(AltHAndAltX, EndKeys, testing::Values(35, 45));

struct MacroCase {
    uint8_t scan;
    uint8_t number;
};

class Macros : public SysopKeys, public testing::WithParamInterface<MacroCase> {};

// All twenty macros get a text with their own number, so a wrong choice shows in the capture.
TEST_P(Macros, GoToTheCallerAndInterruptAWait) {
    for (uint8_t n = 1; n <= 20; ++n) door.nodeConfig.setMacro(n, MakeText("M" + std::to_string(n) + "."));
    StartCapture();
    PressScan(GetParam().scan);
    EXPECT_EQ(Captured(), "M" + std::to_string(GetParam().number) + ".");
    EXPECT_TRUE(door.sysopInterrupt);
}

// The number is the scan code less 83: 84 gives 1 and 103 gives 20. The cases take both ends and
// the step from 10 to 11.
INSTANTIATE_TEST_SUITE_P(Keys, Macros,
                         testing::Values(MacroCase{84, 1}, MacroCase{85, 2}, MacroCase{93, 10}, MacroCase{94, 11},
                                         MacroCase{103, 20}),
                         [](const testing::TestParamInfo<MacroCase>& info) {
                             // The scan code is a byte, which to_string takes as an integer, so
                             // the name reads "Scan84".
                             return "Scan" + std::to_string(info.param.scan);
                         });

// The two digits after @X are background 0 and foreground E: the capture gets them as ANSI
// sequences, the local screen as attribute 0x0E, and neither shows the code itself.
TEST_F(SysopKeys, MacroColourCodesReachBothScreens) {
    door.nodeConfig.setMacro(1, "@X0EHi");
    StartCapture();
    PressScan(84);
    // Background 0 (first ever: "[0m"), then bright yellow "[1;33m".
    EXPECT_EQ(Captured(), "\x1b[0m\x1b[1;33mHi");
    EXPECT_EQ(ScreenText(1, 1, 2), "Hi");
    EXPECT_EQ(hostpc::test::CellAttribute(1, 1), 0x0E);
}

// The interrupt comes from the key and not from the output, so a macro without text still ends a
// wait.
TEST_F(SysopKeys, EmptyMacroSendsNothingButInterrupts) {
    StartCapture();
    PressScan(84);
    EXPECT_EQ(Captured(), "");
    EXPECT_TRUE(door.sysopInterrupt);
}

TEST_F(SysopKeys, OtherKeysDoNothing) {
    ShowBar();
    StartCapture();
    // Scan codes 60 to 67 are F2 to F9. 104 is one past the last macro key, and 0 and 255 are the
    // ends of the byte's range.
    const uint8_t scans[] = {60, 61, 62, 63, 64, 65, 66, 67, 17, 44, 48, 50, 0, 82, 83, 104, 255};
    for (uint8_t scan : scans) {
        DoorInfo before = door.doorInfo;
        uint32_t ticksBefore = door.lastKeyTicks;
        PressScan(scan);
        // Compares the whole record byte by byte, so a change in any field is noticed. The
        // unchanged `lastKeyTicks` below shows that these keys do not renew the inactivity limit.
        EXPECT_EQ(std::memcmp(before.bytes, door.doorInfo.bytes, DoorInfo::kSize), 0) << "scan " << int(scan);
        EXPECT_FALSE(door.sysopInterrupt) << "scan " << int(scan);
        EXPECT_EQ(door.lastKeyTicks, ticksBefore) << "scan " << int(scan);
        EXPECT_TRUE(door.graphicsMode.Equals("ANS"));
        EXPECT_FALSE(door.chatActive);
    }
    EXPECT_EQ(Captured(), "");
}

// The pause prompt waits through the poll: Enter or Space, or the sysop
// taking over the screen, end the wait; other keys are ignored. A wait that
// never ends is ended by the inactivity limit instead (exit code 0).
struct PauseCase {
    const char* name;
    std::vector<uint8_t> keys;  // in the keyboard buffer, 0 introduces a scan code
    bool returns;
};

class PausePromptWait : public SysopKeys, public testing::WithParamInterface<PauseCase> {};

TEST_P(PausePromptWait, EndsOnEnterSpaceOrTheSysop) {
    const PauseCase& c = GetParam();
    door.nodeConfig.setMacro(1, "macro");
    // Pushed byte by byte, so a 0 and the scan code after it arrive as an extended key.
    for (uint8_t b : c.keys) hostpc::keyboard::PushKey(b);
    int code = Run([] { PausePrompt(); });
    // Run gives -1 when the prompt returned and 0 when the door was ended instead.
    EXPECT_EQ(code, c.returns ? -1 : 0);
}

// Alt-S (31) leaves the wait running because it does not set the interrupt, as the macro and the
// chat do. In the last case the chat itself reads the Enter after "exit", so the interrupt ends
// the prompt and not that key.
INSTANTIATE_TEST_SUITE_P(Keys, PausePromptWait,
                         testing::Values(PauseCase{"Space", {'x', ' '}, true},
                                         PauseCase{"Enter", {13}, true},
                                         PauseCase{"OtherKeysIgnored", {'x', 'y', 27}, false},
                                         PauseCase{"SwitchDoesNotEndIt", {0, 31}, false},
                                         PauseCase{"Macro", {0, 84}, true},
                                         PauseCase{"ChatEndedByEsc", {0, 59, 'h', 'i', 27}, true},
                                         PauseCase{"ChatEndedByExit", {0, 59, 'e', 'x', 'i', 't', 13}, true}),
                         [](const testing::TestParamInfo<PauseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace control_test
