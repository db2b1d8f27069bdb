// The door's console socket (HOSTPC_CONSOLE): what an attaching console is
// sent, how the keyboard passes between consoles, that a console which does
// not read never holds the door up, and how the socket is made and removed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/console_export.h"
#include "platform/host/console_link.h"
#include "platform/host/keyboard.h"
#include "platform/host/machine.h"
#include "platform/host/test_support.h"
#include "platform/platform.h"

namespace {

using hostpc::consolelink::KeyboardState;
using hostpc::consolelink::MessageReader;
using hostpc::consolelink::MessageType;

constexpr uint64_t kMs = 1000000;

// The path must be shorter than sun_path: the structure starts zeroed, and a zero left after the
// copied bytes ends the name.
sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// The console's end of the socket, as tqnode console holds it.
class TestConsole {
public:
    // A receiveBuffer of 0 keeps the system's default. Connecting succeeds once the door is
    // listening, before it has accepted, so the greeting comes after the door's next look round. A
    // failure is kept in connected_ for the test to judge.
    explicit TestConsole(const std::string& path, int receiveBuffer = 0) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_un address = AddressOf(path);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~TestConsole() { Close(); }
    // Can be called twice: a test may hang up early and the destructor then finds -1.
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    bool ended() const { return ended_; }
    size_t bytesRead() const { return bytesRead_; }

    // Everything the door has sent by now, as messages; the door looks round
    // first (its sockets included) so it can send.
    std::vector<std::pair<MessageType, std::string>> Read() {
        // Door and console share one thread, so nothing is accepted or sent until the door is
        // given its turn here.
        hostpc::LookRound();
        return ReadWhatCame();
    }
    // What has come, without letting the door run.
    std::vector<std::pair<MessageType, std::string>> ReadWhatCame() {
        std::vector<std::pair<MessageType, std::string>> messages;
        for (;;) {
            uint8_t bytes[65536];
            ssize_t n = recv(fd_, bytes, sizeof bytes, MSG_DONTWAIT);
            // Zero means the door closed its end. With nothing waiting, recv returns -1 instead,
            // which ends the loop but not the connection.
            if (n == 0) ended_ = true;
            if (n <= 0) break;
            bytesRead_ += static_cast<size_t>(n);
            // The reader outlives the call, so a message of which half has come is completed by a
            // later read.
            reader_.Feed(bytes, static_cast<size_t>(n));
        }
        MessageType type;
        std::string payload;
        while (reader_.Next(type, payload) == MessageReader::Result::Message) messages.emplace_back(type, payload);
        return messages;
    }

    // Sends bytes as they are, without letting the door run. MSG_NOSIGNAL turns a connection the
    // door has closed into a failed assertion instead of a signal that would end the test program.
    void SendRaw(const std::string& bytes) { ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
    // Frames the keys as one message and lets the door handle it, so on return they are in the
    // keyboard buffer or have been dropped.
    void SendKeys(const std::string& keys) {
        std::string message;
        hostpc::consolelink::AppendMessage(message, MessageType::Keys, keys.data(), keys.size());
        SendRaw(message);
        hostpc::LookRound();
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
    size_t bytesRead_ = 0;
    MessageReader reader_{hostpc::consolelink::kMaxPayload};
};

// The last message of a type in a batch, or nothing.
const std::string* Last(const std::vector<std::pair<MessageType, std::string>>& messages, MessageType type) {
    // The result points into the batch, so the batch must outlive it. Passing a temporary works
    // just within one expression, as when StateIn is given the result of Read.
    const std::string* found = nullptr;
    for (const auto& [t, payload] : messages)
        if (t == type) found = &payload;
    return found;
}

int CountOf(const std::vector<std::pair<MessageType, std::string>>& messages, MessageType type) {
    int count = 0;
    for (const auto& m : messages) count += m.first == type ? 1 : 0;
    return count;
}

KeyboardState StateIn(const std::vector<std::pair<MessageType, std::string>>& messages) {
    const std::string* state = Last(messages, MessageType::Keyboard);
    // 0xFF stands for no usable answer: no Keyboard message in the batch, or one whose payload is
    // not a single byte.
    return state && state->size() == 1 ? static_cast<KeyboardState>((*state)[0]) : static_cast<KeyboardState>(0xFF);
}

// Row and column are 1-based, with 160 bytes to a row and 2 to a cell: row 3, column 5 is offset 2
// * 160 + 4 * 2 = 328. A "P" in attribute 0x1E is stored as 0x1E50. The inner cast keeps
// characters above 0x7F from spreading their sign into the attribute.
void PutText(uint8_t row, uint8_t column, const std::string& text, uint8_t attribute) {
    for (size_t i = 0; i < text.size(); ++i)
        pc::StoreVideoCell(0xB800, static_cast<uint16_t>((row - 1) * 160 + (column - 1 + i) * 2),
                           static_cast<uint16_t>(static_cast<uint8_t>(text[i]) | (attribute << 8)));
}

void PlaceHardwareCursor(uint8_t row, uint8_t column) {  // 1-based
    pc::BiosRegisters r;
    r.setAh(0x02);
    r.bx = 0;
    // Row 12, column 40 becomes 0x0B27: the service takes both 0-based, the row in the high byte.
    r.dx = static_cast<uint16_t>(((row - 1) << 8) | (column - 1));
    pc::CallBios(0x10, r);
}

std::string TextAt(const hostpc::ScreenPicture& picture, int row, int column, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>(picture.cells[row - 1][column - 1 + i] & 0xFF);
    return text;
}

// The text at a place of the last screen among the messages; "(no screen)"
// when none came.
std::string LastScreenText(const std::vector<std::pair<MessageType, std::string>>& messages, int row, int column,
                           size_t length) {
    // A screen that can't be decoded also gives "(no screen)", so a comparison with expected text
    // fails in either case.
    const std::string* screen = Last(messages, MessageType::Screen);
    hostpc::ScreenPicture picture;
    if (!screen || !hostpc::consolelink::DecodeScreen(*screen, picture)) return "(no screen)";
    return TextAt(picture, row, column, length);
}

// Empties the buffer as it reads, so a call also clears keys before the next check. An extended
// key comes as two entries, 0 and then its scan code.
std::vector<uint8_t> KeysInBuffer() {
    std::vector<uint8_t> keys;
    while (hostpc::keyboard::KeyPressed()) keys.push_back(hostpc::keyboard::ReadKey());
    return keys;
}

class ConsoleExportTest : public ::testing::Test {
protected:
    // Leaves the export stopped, so that a test can first paint the screen or put something at the
    // path. The private directory keeps tests from meeting at one socket.
    void SetUp() override {
        hostpc::test::ResetMachine();
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X's.
        char pattern[] = "/tmp/console-export-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/console";
    }
    void TearDown() override {
        // The export ends first and the name is removed next, since rmdir needs an empty
        // directory. Some tests have finished the export by now, so this has to work a second
        // time.
        hostpc::FinishConsoleExport();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void Start() {
        std::string problem;
        ASSERT_TRUE(hostpc::StartConsoleExport(path_, problem)) << problem;
    }

    std::string dir_, path_;
};

TEST_F(ConsoleExportTest, ANewConsoleGetsTheWholeScreenAtOnce) {
    // Written before the export starts, so the first screen has to come from video memory as it
    // stands and not from changes noticed later.
    PutText(3, 5, "Pause", 0x1E);
    PutText(25, 80, "!", 0x4F);
    PlaceHardwareCursor(12, 40);
    Start();
    TestConsole console(path_);
    ASSERT_TRUE(console.connected());
    auto messages = console.Read();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0].first, MessageType::Hello);
    EXPECT_EQ(messages[0].second, std::string(1, char(hostpc::consolelink::kVersion)));
    EXPECT_EQ(StateIn(messages), KeyboardState::Free);
    const std::string* screen = Last(messages, MessageType::Screen);
    ASSERT_NE(screen, nullptr);
    hostpc::ScreenPicture picture;
    ASSERT_TRUE(hostpc::consolelink::DecodeScreen(*screen, picture));
    EXPECT_EQ(TextAt(picture, 3, 5, 5), "Pause");
    EXPECT_EQ(picture.cells[2][4] >> 8, 0x1E);
    EXPECT_EQ(picture.cells[24][79], 0x4F00 | '!');
    EXPECT_EQ(picture.cells[0][0], 0x0720);  // a blank cell as video memory holds it
    // The picture counts from 0, so row 12, column 40 reads back as 11 and 39.
    EXPECT_EQ(picture.cursorRow, 11);
    EXPECT_EQ(picture.cursorColumn, 39);
    EXPECT_FALSE(picture.cursorHidden);
}

TEST_F(ConsoleExportTest, ChangesFollowAtMostEveryTwentyMilliseconds) {
    Start();
    TestConsole console(path_);
    console.Read();  // the first screen, at time 0
    // Screens go out at 0, 20 and 40 ms. B is written at 20 and looked for at 25, too early; C
    // replaces it and goes at 40. D is written at 140, when the interval has long passed, and
    // needs no wait.
    const struct {
        const char* name;
        char written;       // put at row 1, column 1, or 0 for none
        uint64_t advanceMs;  // then the clock moves this far
        const char* shown;  // row 1, column 1 of a screen sent now, or nullptr for none sent
    } steps[] = {
        {"a change within the interval waits", 'A', 0, nullptr},
        {"and goes once the interval is over", 0, 20, "A"},
        {"two changes in one interval", 'B', 5, nullptr},
        {"make one screen", 'C', 15, "C"},
        {"nothing changed: nothing sent", 0, 100, nullptr},
        {"after a quiet while a change goes at once", 'D', 0, "D"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.written) PutText(1, 1, std::string(1, step.written), 0x07);
        hostpc::AdvanceClockNs(step.advanceMs * kMs);
        auto messages = console.Read();
        const std::string* screen = Last(messages, MessageType::Screen);
        EXPECT_EQ(CountOf(messages, MessageType::Screen), step.shown ? 1 : 0);
        if (step.shown && screen) {
            hostpc::ScreenPicture picture;
            ASSERT_TRUE(hostpc::consolelink::DecodeScreen(*screen, picture));
            EXPECT_EQ(TextAt(picture, 1, 1, 1), step.shown);
        }
    }
}

// Notes when the console's socket first has something to read.
class ArrivalProbe final : public hostpc::Pollable {
public:
    explicit ArrivalProbe(int fd) : fd_(fd) {}
    void Service(uint64_t nowNs) override {
        char byte;
        // Peeking leaves the byte in the socket for the test to read later. The first arrival is
        // kept and later ones don't move it.
        if (arrivedNs == UINT64_MAX && recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1) arrivedNs = nowNs;
    }
    // The largest value means nothing has come. Less the start time it is still far above 20 ms,
    // so the test fails if no screen arrives during the wait.
    uint64_t arrivedNs = UINT64_MAX;

private:
    int fd_;
};

TEST_F(ConsoleExportTest, TheScreenDueIsSentWhileTheDoorWaits) {
    // The door sits in a long wait: the console's screen goes out when its
    // interval is over, not when the wait ends.
    Start();
    TestConsole console(path_);
    // Takes the greeting and the first screen out of the socket, which the probe would otherwise
    // report as an arrival at once.
    console.Read();
    ArrivalProbe probe(console.fd());
    hostpc::AddPollable(&probe);
    const uint64_t start = hostpc::NowNs();
    PutText(5, 1, "chat", 0x02);
    hostpc::WaitUntil(start + 1000 * kMs);
    // The probe lives on this function's stack, so it must be off the list before the function
    // returns.
    hostpc::RemovePollable(&probe);
    EXPECT_LE(probe.arrivedNs - start, 20 * kMs);
    auto messages = console.Read();
    EXPECT_EQ(LastScreenText(messages, 5, 1, 4), "chat");
}

TEST_F(ConsoleExportTest, OneConsoleTypesAtATime) {
    Start();
    TestConsole first(path_), second(path_);
    first.Read();
    second.Read();

    // The length is given because the string contains a zero. The first console to type takes the
    // keyboard; nothing has to be asked for beforehand.
    first.SendKeys(std::string("x\0;", 3));  // x, then F1 (0, scan 59)
    EXPECT_EQ(KeysInBuffer(), (std::vector<uint8_t>{'x', 0, 59}));
    EXPECT_EQ(StateIn(first.Read()), KeyboardState::Yours);
    EXPECT_EQ(StateIn(second.Read()), KeyboardState::Taken);

    second.SendKeys("y");
    EXPECT_TRUE(KeysInBuffer().empty()) << "the watching console's key is dropped";
    // Read returns just what is new, so this is a second Taken message, sent in answer to the
    // dropped key.
    EXPECT_EQ(StateIn(second.Read()), KeyboardState::Taken) << "and it is told why";

    first.Close();
    EXPECT_EQ(StateIn(second.Read()), KeyboardState::Free);
    second.SendKeys("z");
    EXPECT_EQ(KeysInBuffer(), (std::vector<uint8_t>{'z'}));
    EXPECT_EQ(StateIn(second.Read()), KeyboardState::Yours);
}

TEST_F(ConsoleExportTest, ASilentTypistGivesTheKeyboardUpAfterAMinute) {
    Start();
    TestConsole first(path_), second(path_);
    first.SendKeys("a");
    KeysInBuffer();
    // The dropped key at 59 s does not extend the typist's minute: one more second makes 60 and
    // the keyboard is free.
    hostpc::AdvanceClockNs(59000 * kMs);
    second.SendKeys("b");
    EXPECT_TRUE(KeysInBuffer().empty());
    hostpc::AdvanceClockNs(1000 * kMs);
    EXPECT_EQ(StateIn(second.Read()), KeyboardState::Free) << "the watcher sees the keyboard free";
    second.SendKeys("c");
    EXPECT_EQ(KeysInBuffer(), (std::vector<uint8_t>{'c'}));
    // The first console has read nothing until now, so its whole history comes in one batch and
    // the last state counts.
    EXPECT_EQ(StateIn(first.Read()), KeyboardState::Taken);
}

TEST_F(ConsoleExportTest, HalfAnExtendedKeyIsDropped) {
    Start();
    TestConsole console(path_);
    // A zero announces a scan code that does not follow. Were it kept, the next key typed would be
    // taken for that code.
    console.SendKeys(std::string("q\0", 2));
    EXPECT_EQ(KeysInBuffer(), (std::vector<uint8_t>{'q'}));
}

TEST_F(ConsoleExportTest, AConsoleThatDoesNotReadNeverHoldsTheDoorUp) {
    Start();
    TestConsole stuck(path_, 4096), watching(path_);
    // Far more screens than any socket buffer takes.
    for (int i = 0; i < 3000; ++i) {
        PutText(10, 1, std::to_string(i), 0x07);
        // Moves a full interval each time, so that a new screen is due in each of the 3000 passes.
        hostpc::AdvanceClockNs(20 * kMs);
        hostpc::LookRound();
        if (i % 100 == 0) watching.Read();
    }
    auto watched = watching.Read();
    ASSERT_NE(Last(watched, MessageType::Screen), nullptr) << "the other console is served all along";

    // The stuck console reads at last: a bounded backlog, then the current screen.
    std::vector<std::pair<MessageType, std::string>> messages;
    // Each read makes room in the socket and the clock step lets the next screen fall due, so the
    // backlog drains over several rounds.
    for (int round = 0; round < 100; ++round) {
        auto more = stuck.Read();
        messages.insert(messages.end(), more.begin(), more.end());
        hostpc::AdvanceClockNs(20 * kMs);
    }
    EXPECT_LT(stuck.bytesRead(), 100u * 1024) << "no backlog of thousands of screens";
    EXPECT_LT(CountOf(messages, MessageType::Screen), 40);
    // The screens in between may be skipped, but the last one must show the final count.
    EXPECT_EQ(LastScreenText(messages, 10, 1, 4), "2999");
}

TEST_F(ConsoleExportTest, AtExitASlowConsoleStillGetsTheLastScreenWhenItsSocketHasRoom) {
    Start();
    TestConsole slow(path_, 4096);
    for (int i = 0; i < 200; ++i) {  // the door holds half a screen for it now
        PutText(10, 1, std::to_string(i), 0x07);
        hostpc::AdvanceClockNs(20 * kMs);
        hostpc::LookRound();
    }
    // Read would let the door run and send what it holds. This way the room is first found during
    // exit, which is the path under test.
    auto messages = slow.ReadWhatCame();  // room again, the door not yet told
    hostpc::test::RunProgram([] {
        PutText(20, 1, "Goodbye", 0x0F);
        pc::ExitProgram(0);
    });
    auto more = slow.ReadWhatCame();
    // Joined because the screens are spread over both reads; the half message from before the exit
    // is completed by the second.
    messages.insert(messages.end(), more.begin(), more.end());
    EXPECT_EQ(LastScreenText(messages, 20, 1, 7), "Goodbye");
    EXPECT_TRUE(slow.ended());
}

TEST_F(ConsoleExportTest, ANinthConsoleIsRefusedWithAReason) {
    Start();
    // Held by pointer because each console owns a descriptor: a growing vector of plain objects
    // would copy them, and destroying the old ones would close the connections.
    std::vector<std::unique_ptr<TestConsole>> consoles;
    for (int i = 0; i < hostpc::kMaxConsoles; ++i) {
        consoles.push_back(std::make_unique<TestConsole>(path_));
        auto messages = consoles.back()->Read();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0].first, MessageType::Hello);
    }
    TestConsole ninth(path_);
    auto messages = ninth.Read();
    // A refusal is the entire conversation: no greeting and no screen, then the end of the stream.
    // The reason names the limit, hence the search for "8".
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, MessageType::Refused);
    EXPECT_NE(messages[0].second.find("8"), std::string::npos);
    EXPECT_TRUE(ninth.ended());
    EXPECT_EQ(hostpc::ConsoleExportClients(), hostpc::kMaxConsoles);
}

TEST_F(ConsoleExportTest, AConsoleSpeakingNonsenseIsDroppedAlone) {
    const struct {
        const char* name;
        // Lengths are given because the messages contain zeros. The first byte is the type, the
        // next two the payload length.
        std::string bytes;
    } cases[] = {
        {"unknown type", std::string("Z\1\0x", 4)},
        {"a door's message", std::string("S\1\0x", 4)},
        {"keys longer than allowed", std::string("k\x01\x02", 3) + std::string(258, 'a')},
        {"no keys at all", std::string("k\0\0", 3)},
    };
    Start();
    TestConsole good(path_);
    good.Read();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestConsole bad(path_);
        // Takes the greeting first, which shows a connection that was accepted before the bad
        // bytes end it.
        bad.Read();
        bad.SendRaw(c.bytes);
        bad.Read();
        EXPECT_TRUE(bad.ended());
        // Typing after each case shows that the good console is still connected and can still use
        // the keyboard.
        good.SendKeys("g");
        EXPECT_EQ(KeysInBuffer(), (std::vector<uint8_t>{'g'}));
        EXPECT_FALSE(good.ended());
    }
}

TEST_F(ConsoleExportTest, ABeepReachesEveryConsole) {
    Start();
    TestConsole first(path_), second(path_);
    first.Read();
    second.Read();
    // Character 7 is the bell. The clock has not moved since the first screens, so the bell does
    // not wait for the screen interval.
    pc::ConsoleWriteChar(7);
    EXPECT_EQ(CountOf(first.Read(), MessageType::Bell), 1);
    EXPECT_EQ(CountOf(second.Read(), MessageType::Bell), 1);
}

TEST_F(ConsoleExportTest, AtExitConsolesGetTheLastScreenAndTheSocketGoes) {
    Start();
    TestConsole console(path_);
    console.Read();
    // RunProgram returns once the program has exited, so the test can look at what exit left
    // behind. No virtual time passes, so the last screen has to go out although its interval is
    // not over.
    hostpc::test::RunProgram([] {
        PutText(20, 1, "Goodbye", 0x0F);  // within the interval of the screen before
        pc::ExitProgram(0);
    });
    auto messages = console.Read();
    EXPECT_EQ(LastScreenText(messages, 20, 1, 7), "Goodbye");
    EXPECT_TRUE(console.ended());
    struct stat st {};
    EXPECT_NE(lstat(path_.c_str(), &st), 0) << "the socket is removed";
}

TEST_F(ConsoleExportTest, TheSocketIsTheOwnersAlone) {
    Start();
    struct stat st {};
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Read and write for the owner and nothing for group or others, whatever else the directory
    // allows.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConsoleExportTest, WhatIsAlreadyAtThePath) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        int (*make)(const std::string& path);  // leaves something at the path; a descriptor to close, or -1
        bool taken;
    };
    const Case cases[] = {
        {"nothing", [](const std::string&) { return -1; }, true},
        {"a stale socket of a door that died",
         [](const std::string& path) {
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address = AddressOf(path);
             bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
             // Closing a bound socket does not remove its name. Connecting to it is then refused,
             // which tells a dead door from a live one.
             close(fd);  // the name stays, nobody listens
             return -1;
         },
         true},
        {"a live console of another door",
         [](const std::string& path) {
             int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address = AddressOf(path);
             bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
             // Listening is enough for a connection to succeed, even though nobody accepts it.
             listen(fd, 1);
             return fd;
         },
         false},
        {"a file",
         [](const std::string& path) {
             FILE* f = std::fopen(path.c_str(), "w");
             std::fputs("keep me", f);
             std::fclose(f);
             return -1;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path, so what the last one left is removed first.
        unlink(path_.c_str());
        int held = c.make(path_);
        struct stat before {};
        // Fails when nothing is there and leaves the structure zeroed. The inode is compared just
        // in the refused cases, where something exists.
        lstat(path_.c_str(), &before);
        std::string problem;
        EXPECT_EQ(hostpc::StartConsoleExport(path_, problem), c.taken) << problem;
        if (c.taken) {
            // A connection shows that the door is listening there itself, not merely that it
            // reported success over an old name.
            TestConsole console(path_);
            EXPECT_TRUE(console.connected());
        } else {
            EXPECT_FALSE(problem.empty());
            struct stat after {};
            EXPECT_EQ(lstat(path_.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "what was there is left alone";
        }
        hostpc::FinishConsoleExport();
        // Kept open until after the attempt, or the live console would have become a stale one.
        if (held >= 0) close(held);
    }
}

TEST_F(ConsoleExportTest, ASocketPathTooLongIsReported) {
    std::string problem;
    // The name alone has 120 characters. On Linux sun_path holds 108 bytes with the closing zero,
    // so 107 is the longest path, and the message must state that number.
    EXPECT_FALSE(hostpc::StartConsoleExport(dir_ + "/" + std::string(120, 'n'), problem));
    EXPECT_NE(problem.find("107"), std::string::npos) << problem;
}

}  // namespace
