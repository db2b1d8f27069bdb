// Sysop chat: the shared line, its keys, colours, word wrap and endings.
// What the caller gets is read from the capture file, which receives the
// output exactly as sent.
#include "control_fixture.h"
#include "kit/control/input.h"
#include "kit/control/status_bar.h"

namespace control_test {
namespace {

const std::string kGreeting = "\r\n\nThis is Sysop, How can I help you?\r\n";
// @X02 as the first colour code of the run: background 0 "[0m", then green.
const std::string kSysopColour = "\x1b[0m\x1b[32m";
const std::string kCallerColour = "\x1b[35m";  // @X05, same background
// Enter's CR LF, then the EXIT form of the closing message (@X07: light grey).
const std::string kExitEnding = "\r\n\r\n\n\x1b[37mEnding Chat.\r\n";
const std::string kKeyEnding = "\r\n\nEnding Chat.\r\n";  // F1 or ESC
const std::string kErase = "\b \b";

std::string Times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Local keys after the F1 that starts the chat; "\x01" stands for F1 again.
struct ChatCase {
    const char* name;
    bool ansi;
    std::string typed;
    std::string sent;  // everything after the greeting
};

class ChatSession : public ControlFixture, public testing::WithParamInterface<ChatCase> {};

TEST_P(ChatSession, SendsWhatTheParticipantsType) {
    const ChatCase& c = GetParam();
    if (!c.ansi) door.graphicsMode = "ASC";
    StartCapture();
    hostpc::keyboard::PushExtendedKey(59);
    for (unsigned char ch : c.typed) {
        if (ch == 0x01)
            hostpc::keyboard::PushExtendedKey(59);
        else
            hostpc::keyboard::PushKey(ch);
    }
    EXPECT_EQ(Run([] { EXPECT_EQ(PollKey(), 0); }), -1) << "the chat ended and the poll returned";
    EXPECT_EQ(Captured(), kGreeting + c.sent);
    EXPECT_FALSE(door.chatActive);
    EXPECT_TRUE(door.sysopInterrupt);
    EXPECT_TRUE(door.doorInfo.chatted());
    EXPECT_FALSE(hostpc::keyboard::KeyPressed()) << "the chat read every key";
}

const std::string kA70 = std::string(70, 'a');
const std::string kB8 = std::string(8, 'b');

INSTANTIATE_TEST_SUITE_P(
    Sessions, ChatSession,
    testing::Values(
        ChatCase{"ExitEndsIt", true, "ExIt\r", kSysopColour + "ExIt" + kExitEnding},
        ChatCase{"ExitAndBlankDoesNot", true, "exit \r\x01", kSysopColour + "exit \r\n" + kKeyEnding},
        ChatCase{"PleaseExitDoesNot", true, "please exit\r\x1b", kSysopColour + "please exit\r\n" + kKeyEnding},
        ChatCase{"F1EndsIt", true, "hi\x01", kSysopColour + "hi" + kKeyEnding},
        ChatCase{"BackspaceOnEmptyLineStillErases", true, "\bexit\r", kSysopColour + kErase + "exit" + kExitEnding},
        ChatCase{"BackspaceDropsTheLastCharacter", true, "exitt\b\r",
                 kSysopColour + "exitt" + kErase + kExitEnding},
        ChatCase{"TabAtZeroAddsEight", true, "\t\x01", kSysopColour + std::string(8, ' ') + kKeyEnding},
        ChatCase{"TabAtThirteenAddsThree", true, "abcdefghijklm\t\x01",
                 kSysopColour + "abcdefghijklm   " + kKeyEnding},
        ChatCase{"TabAtSeventyNineAddsNothing", true, std::string(79, 'x') + "\t\x01",
                 kSysopColour + std::string(79, 'x') + kKeyEnding},
        ChatCase{"CtrlXErasesTheWholeLine", true, "abc\x18" "exit\r",
                 kSysopColour + "abc" + Times(kErase, 3) + "exit" + kExitEnding},
        ChatCase{"OtherControlBytesIgnored", true, "\x02\x07\x1a" "exit\r", kSysopColour + "exit" + kExitEnding},
        ChatCase{"LongLineCarriesItsLastWord", true, kA70 + " " + kB8 + "c\x01",
                 kSysopColour + kA70 + " " + kB8 + Times(kErase, 9) + "\r\n" + kB8 + "c" + kKeyEnding},
        ChatCase{"LongLineWithoutBlankStartsAnew", true, std::string(80, 'a') + "exit\r",
                 kSysopColour + std::string(80, 'a') + "exit" + kExitEnding},
        ChatCase{"PlainTextSendsNoColours", false, "exit\r", "exit\r\n\r\n\nEnding Chat.\r\n"}),
    [](const testing::TestParamInfo<ChatCase>& info) { return std::string(info.param.name); });

TEST_F(ControlFixture, ChatStopsTheBlinkingOfAPagedName) {
    const struct {
        const char* userName;
        uint8_t nameAttributeAfter;
    } cases[] = {{"Ann Caller", 0x1E}, {"", 0x9C}};  // an empty name: the bar is not redrawn
    for (const auto& c : cases) {
        door.doorInfo.setUserName(c.userName);
        door.doorInfo.pagedSysop() = 1;
        ShowBar();
        DrawStatusBar(1);
        ASSERT_EQ(hostpc::test::CellAttribute(1, 1), 0x9C);
        hostpc::keyboard::PushExtendedKey(59);
        PushText("exit\r");
        PollKey();
        EXPECT_FALSE(door.doorInfo.pagedSysop());
        EXPECT_EQ(hostpc::test::CellAttribute(1, 1), c.nameAttributeAfter) << "name '" << c.userName << "'";
    }
}

TEST_F(ControlFixture, ANewChatStartsWithAnEmptyLineAndTheGreetingAgain) {
    StartCapture();
    hostpc::keyboard::PushExtendedKey(59);
    PushText("ex");
    hostpc::keyboard::PushExtendedKey(59);
    PollKey();
    hostpc::keyboard::PushExtendedKey(59);
    PushText("it\rexit\r");
    PollKey();
    EXPECT_EQ(Captured(), kGreeting + kSysopColour + "ex" + kKeyEnding + kGreeting +
                              "\x1b[32m" "it\r\n" "exit" + kExitEnding);
}

// The caller and the sysop share the line.
class CallerChat : public ControlFixture {
protected:
    void SetUp() override {
        ControlFixture::SetUp();
        line_ = &ConnectCaller();
        StartCapture();
    }
    hostpc::test::UartTestPort* line_ = nullptr;
};

TEST_F(CallerChat, EitherSideFinishesTheOthersExit) {
    // The sysop types EX, the caller IT and Enter. The caller's bytes already
    // wait in the port; every poll that also finds a sysop key keeps them.
    line_->Send("IT\r");
    Settle();
    hostpc::keyboard::PushExtendedKey(59);
    PushText("EX");
    line_->ClearTransmitted();
    EXPECT_EQ(Run([] { PollKey(); }), -1);
    std::string expected = kGreeting + kSysopColour + "EX" + kCallerColour + "IT" + kExitEnding;
    EXPECT_EQ(Captured(), expected);
    Settle();
    EXPECT_EQ(line_->TransmittedText(), expected) << "the caller got the same";
}

TEST_F(CallerChat, BothScreensShowTheLineInEachSidesColour) {
    door.doorInfo.setTimeLeftSecs(200);  // the chat goes on until the time is up
    line_->Send("b");
    Settle();
    hostpc::keyboard::PushExtendedKey(59);
    PushText("a");
    EXPECT_EQ(Run([] { PollKey(); }), 0);
    // The greeting's CR LF LF moves the local screen two rows down, as it
    // moves the caller's terminal; the shared line follows.
    EXPECT_EQ(ScreenText(3, 1, 34), "This is Sysop, How can I help you?");
    EXPECT_EQ(ScreenText(4, 1, 2), "ab");
    EXPECT_EQ(hostpc::test::CellAttribute(4, 1), 0x02) << "the sysop's green";
    EXPECT_EQ(hostpc::test::CellAttribute(4, 2), 0x05) << "the caller's magenta";
    Settle();
    std::string sent = line_->TransmittedText();
    EXPECT_NE(sent.find(kSysopColour + "a" + kCallerColour + "b"), std::string::npos);
}

}  // namespace
}  // namespace control_test
