// The sysop's keyboard on the virtual PC: terminal byte sequences decoded
// into PC keys, and the key script.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/host/keyboard.h"

namespace kb = hostpc::keyboard;

namespace {

// Times on this clock are in nanoseconds, the unit of NextDeadlineNs(), so one millisecond is
// 1,000,000.
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSecond = 1'000 * kMs;
// The clock starts at 5 seconds rather than 0, so that a deadline counted from zero instead of
// from the given start shows up as a mismatch.
constexpr uint64_t kStart = 5 * kSecond;

// Reads until the buffer is empty, so a later call returns only what has come since. An extended
// key shows up as two entries, a 0 and then its scan code.
std::vector<uint8_t> Drain() {
    std::vector<uint8_t> keys;
    while (kb::KeyPressed()) keys.push_back(kb::ReadKey());
    return keys;
}

// An extended key the way ReadKey() hands it out, over two reads: F1 is 0 and then 59.
std::vector<uint8_t> Ext(uint8_t scan) { return {0, scan}; }

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The first list is taken by value, so appending changes a copy and calls can be nested freely.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Feeds bytes as one read of the terminal, then lets the sequence gap pass.
std::vector<uint8_t> Decode(const char* term, const std::string& bytes) {
    // The cases share one keyboard, so each begins with a reset. The terminal type has to be set
    // before the bytes are fed, because it takes part in decoding them.
    kb::Reset();
    kb::UseTerminalType(term);
    kb::FeedTerminalBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), kStart);
    // 200 ms is well past the 50 ms gap that the timing test below checks, so an ESC or a cut-off
    // sequence still being held is given out before the buffer is drained.
    kb::Service(kStart + 200 * kMs);
    return Drain();
}

// One read of the terminal and the complete buffer contents it must lead to. An empty key list
// means that the bytes must vanish without a trace.
struct DecodeCase {
    const char* name;
    const char* term;  // "" = no terminal description, built-in forms only
    // A std::string and not a char pointer, because some cases contain a zero byte; those give the
    // length explicitly, as in std::string("\0D", 2).
    std::string bytes;
    std::vector<uint8_t> keys;
};

class TerminalDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(TerminalDecoding, GivesPcKeys) {
    const DecodeCase& c = GetParam();
    // The whole list is compared, so surplus keys fail as well as missing ones. Shift-F5 shows the
    // arithmetic: parameter 15 is F5, modifier 2 is Shift, and the fifth key counted from 84 is
    // 88. The letter after a dropped sequence, as in "\x1b[1;3Px", shows that exactly the sequence
    // was swallowed and decoding went on behind it.
    EXPECT_EQ(Decode(c.term, c.bytes), c.keys);
}

// Scan codes: F1..F10 59..68, Shift-F1.. 84.., Ctrl-F1.. 94.., Home 71,
// Up 72, PgUp 73, Left 75, Right 77, End 79, Down 80, PgDn 81, Ins 82,
// Del 83; Alt-letters by the letter key's scan code.
INSTANTIATE_TEST_SUITE_P(
    Keys, TerminalDecoding,
    testing::Values(
        DecodeCase{"PlainText", "", "Hi!", Bytes("Hi!")},
        DecodeCase{"EnterTabBackspace", "", "\r\t\b", {13, 9, 8}},
        DecodeCase{"DelIsBackspace", "", "\x7f", {8}},
        // Never a lone 0, which would make the next key its scan code.
        DecodeCase{"NulIsCtrlAtAsOnAPc", "", std::string("\0D", 2), Cat(Ext(3), {'D'})},
        DecodeCase{"EscThenNulCutOff", "", std::string("\x1b\0", 2), Cat({27}, Ext(3))},
        DecodeCase{"LoneEscIsEsc", "", "\x1b", {27}},
        DecodeCase{"EscEscThenUp", "", "\x1b\x1b[A", Cat({27}, Ext(72))},
        DecodeCase{"EscAndDigitStayAsTheyAre", "", "\x1b" "1", {27, '1'}},
        DecodeCase{"EscBracketAloneStaysAsItIs", "", "\x1b[", {27, '['}},
        DecodeCase{"Ss3F1", "", "\x1bOP", Ext(59)},
        DecodeCase{"Ss3F4", "", "\x1bOS", Ext(62)},
        DecodeCase{"CsiTildeF1", "", "\x1b[11~", Ext(59)},
        DecodeCase{"CsiTildeF5", "", "\x1b[15~", Ext(63)},
        DecodeCase{"CsiTildeF6", "", "\x1b[17~", Ext(64)},
        DecodeCase{"CsiTildeF10", "", "\x1b[21~", Ext(68)},
        DecodeCase{"LinuxConsoleF1", "", "\x1b[[A", Ext(59)},
        DecodeCase{"LinuxConsoleF5", "", "\x1b[[E", Ext(63)},
        DecodeCase{"ShiftF1", "", "\x1b[1;2P", Ext(84)},
        DecodeCase{"OldXtermShiftF1", "", "\x1bO2P", Ext(84)},
        DecodeCase{"ShiftF5", "", "\x1b[15;2~", Ext(88)},
        DecodeCase{"ShiftF10", "", "\x1b[21;2~", Ext(93)},
        DecodeCase{"CtrlF1", "", "\x1b[1;5P", Ext(94)},
        DecodeCase{"CtrlF4", "", "\x1b[1;5S", Ext(97)},
        DecodeCase{"CtrlF10", "", "\x1b[21;5~", Ext(103)},
        DecodeCase{"AltF1HasNoPcKey", "", "\x1b[1;3Px", {'x'}},
        DecodeCase{"CursorKeysCsi", "", "\x1b[A\x1b[B\x1b[D\x1b[C",
                   Cat(Cat(Ext(72), Ext(80)), Cat(Ext(75), Ext(77)))},
        DecodeCase{"CursorKeysSs3", "", "\x1bOA\x1bOB\x1bOD\x1bOC",
                   Cat(Cat(Ext(72), Ext(80)), Cat(Ext(75), Ext(77)))},
        DecodeCase{"ModifiedCursorKeyIsTheKey", "", "\x1b[1;5A", Ext(72)},
        DecodeCase{"HomeEndForms", "", "\x1b[H\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
                   Cat(Cat(Cat(Ext(71), Ext(79)), Cat(Ext(71), Ext(79))), Cat(Ext(71), Ext(79)))},
        DecodeCase{"PagingInsDel", "", "\x1b[5~\x1b[6~\x1b[2~\x1b[3~",
                   Cat(Cat(Ext(73), Ext(81)), Cat(Ext(82), Ext(83)))},
        DecodeCase{"AltLetters", "", "\x1bh\x1bx\x1bq\x1b" "a\x1bz", Cat(Cat(Cat(Ext(35), Ext(45)), Cat(Ext(16), Ext(30))), Ext(44))},
        DecodeCase{"AltShiftLetterIsAltLetter", "", "\x1bH", Ext(35)},
        DecodeCase{"EscOAloneIsAltO", "", "\x1bO", Ext(24)},
        DecodeCase{"EightBitMetaLetter", "", "\xe8", Ext(35)},       // 'h' | 0x80
        DecodeCase{"EightBitMetaNotUtf8Lead", "", "\xf8" "a", Cat(Ext(45), {'a'})},  // 'x' | 0x80
        DecodeCase{"Utf8TwoBytes", "", "\xc3\xa9", {0x82}},          // e acute in code page 437
        DecodeCase{"Utf8ThreeBytes", "", "\xe2\x96\x91", {0xB0}},    // light shade
        DecodeCase{"Utf8WithoutCodePageByteDropped", "", "\xe2\x82\xac!", {'!'}},  // euro sign
        DecodeCase{"UnknownSequenceDropped", "", "\x1b[99~a\x1b[?1;2cb", Bytes("ab")},
        DecodeCase{"CursorReportIsNoFunctionKey", "", "\x1b[12;40R", {}},
        // Numbers past any key's stop growing (ten digits overflowed an int).
        DecodeCase{"TenDigitParameterDropped", "", "\x1b[9876543210~x", {'x'}},
        DecodeCase{"TenDigitModifierDropped", "", "\x1b[1;9999999999Py", {'y'}},
        DecodeCase{"TwoKeysInOneRead", "", "\x1bOP\x1bOQx", Cat(Cat(Ext(59), Ext(60)), {'x'})},
        // The terminal description decides where it knows a key.
        DecodeCase{"LinuxShiftF1FromTerminfo", "linux", "\x1b[25~", Ext(84)},
        DecodeCase{"LinuxF1FromTerminfo", "linux", "\x1b[[A", Ext(59)},
        DecodeCase{"XtermKeypadHomeFromTerminfo", "xterm", "\x1bOH", Ext(71)},
        DecodeCase{"XtermStillTakesNormalCursorKeys", "xterm", "\x1b[A", Ext(72)},
        DecodeCase{"TmuxCtrlF10", "tmux-256color", "\x1b[21;5~", Ext(103)},
        DecodeCase{"NoDescriptionNoLinuxShiftF1", "", "\x1b[25~", {}}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// Time is passed in as an argument, so the gap is tested without sleeping.
TEST(TerminalDecodingTiming, EscWaitsForTheGapAndSplitSequencesJoin) {
    kb::Reset();
    kb::UseTerminalType("");
    const uint8_t esc = 27;
    kb::FeedTerminalBytes(&esc, 1, kStart);
    // After 10 ms the ESC may still be the start of a sequence, so it must be held back.
    kb::Service(kStart + 10 * kMs);
    EXPECT_FALSE(kb::KeyPressed()) << "ESC taken before the gap passed";
    // The deadline is counted from the arrival of the ESC and not from the Service() call 10 ms
    // later.
    EXPECT_EQ(kb::NextDeadlineNs(), kStart + 50 * kMs);

    // The rest of the sequence in a second read, within the gap.
    const uint8_t rest[] = {'[', 'B'};
    kb::FeedTerminalBytes(rest, 2, kStart + 20 * kMs);
    // No Service() call is needed here: the byte that completes the sequence releases the key at
    // once.
    EXPECT_EQ(Drain(), Ext(80));
    // UINT64_MAX means that nothing is pending; a deadline left over from the ESC would show here.
    EXPECT_EQ(kb::NextDeadlineNs(), UINT64_MAX);

    // A byte that comes after the gap starts anew: ESC, then the letter.
    kb::FeedTerminalBytes(&esc, 1, kStart + kSecond);
    const uint8_t letter = 'h';
    // 60 ms is past the 50 ms gap and Service() has not run in between, so the feed itself has to
    // notice that the ESC is overdue. If it joined the two bytes, they would become Alt-H, which
    // is 0 and 35.
    kb::FeedTerminalBytes(&letter, 1, kStart + kSecond + 60 * kMs);
    EXPECT_EQ(Drain(), std::vector<uint8_t>({27, 'h'}));
}

// Half an extended key would be worse than none: a stored 0 without its scan code would swallow
// the next key typed.
TEST(KeyBuffer, AnExtendedKeyIsNeverSplit) {
    kb::Reset();
    for (int i = 0; i < 4095; ++i) kb::PushKey('a');
    kb::PushExtendedKey(59);  // one byte of room left: the key does not fit
    std::vector<uint8_t> keys = Drain();
    // The size shows that neither half went in: 4095 letters, with no 0 behind them. It is an
    // assertion because back() needs a list that is not empty.
    ASSERT_EQ(keys.size(), 4095u);
    EXPECT_EQ(keys.back(), 'a');
    // The same key fits once the buffer is drained, so the refusal has not left the buffer stuck.
    kb::PushExtendedKey(59);
    EXPECT_EQ(Drain(), Ext(59));
}

// ---------------------------------------------------------------------------
// Key script.

class KeyScript : public testing::Test {
protected:
    // The keyboard belongs to the process and not to the fixture, so a script left by an earlier
    // test has to be cleared.
    void SetUp() override { kb::Reset(); }
    // Takes the script through a real file, since LoadScript() wants a path. Its times count from
    // kStart, as do those given to At().
    bool Load(const std::string& content) {
        // Tests run in parallel processes: the name is the process's own.
        path_ = testing::TempDir() + "tq_keys_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++) + ".txt";
        FILE* f = std::fopen(path_.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        bool loaded = kb::LoadScript(path_.c_str(), kStart);
        // The file is gone before any key is drained, so playing the script cannot depend on
        // opening the path again.
        std::remove(path_.c_str());
        return loaded;
    }
    // Moves the clock to a time after the start of the script and returns the keys that have come
    // due since the last drain. Calls within a test go forward in time.
    std::vector<uint8_t> At(uint64_t sinceStart) {
        kb::Service(kStart + sinceStart);
        return Drain();
    }
    std::string path_;
    // Keeps the names apart when one process loads several scripts.
    static inline int counter_ = 0;
};

// Where a script is expected, a FIFO or a device is refused at once
// instead of waited on (nothing would ever open the FIFO's other end).
TEST_F(KeyScript, OnlyARegularFileIsAScript) {
    std::string fifo = testing::TempDir() + "tq_keys_fifo_" + std::to_string(::getpid());
    // Without the FIFO the path would simply be missing and the refusal below would prove nothing,
    // so the test stops here if it cannot be made.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO, a character device and a directory: three things that exist at their path without
    // being regular files.
    for (const std::string& path : {fifo, std::string("/dev/null"), testing::TempDir()}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(kb::LoadScript(path.c_str(), kStart));
        EXPECT_EQ(kb::NextDeadlineNs(), UINT64_MAX);
    }
    std::remove(fifo.c_str());
}

// A wait adds to the time reached so far, while "at" counts from the start: F1 comes at 2.5 s, the
// text at 2.5 + 0.5 = 3 s, and Enter at 10 s, not 13. The comment and the empty line take no time
// and send nothing.
TEST_F(KeyScript, KeysComeAtTheirTimes) {
    ASSERT_TRUE(Load("# a session\n"
                     "wait 2.5\n"
                     "key F1\n"
                     "wait 0.5\n"
                     "text hi there\n"
                     "\n"
                     "at 10\n"
                     "key Enter\n"));
    EXPECT_EQ(kb::NextDeadlineNs(), kStart + 2500 * kMs);
    // One millisecond early gives nothing, which pins the key to its time together with the next
    // check.
    EXPECT_EQ(At(2499 * kMs), std::vector<uint8_t>{});
    EXPECT_EQ(At(2500 * kMs), Ext(59));
    EXPECT_EQ(kb::NextDeadlineNs(), kStart + 3 * kSecond);
    // The text was due at 3 s and is served only at 9 s: late keys are still given, complete and
    // in order, but Enter stays back.
    EXPECT_EQ(At(9 * kSecond), Bytes("hi there"));
    EXPECT_EQ(kb::NextDeadlineNs(), kStart + 10 * kSecond);
    EXPECT_EQ(At(10 * kSecond), std::vector<uint8_t>{13});
    EXPECT_EQ(kb::NextDeadlineNs(), UINT64_MAX);
}

// The script has no waits, so everything is due at time 0 and one drain returns it in the order of
// the lines.
TEST_F(KeyScript, EveryKindOfItem) {
    ASSERT_TRUE(Load("key Alt-H\nkey alt-x\nkey Shift-F1\nkey Ctrl-F10\nkey F10\nkey PgDn\nkey Esc\n"
                     "key Ctrl-C\nkey Backspace\nbyte 27\nbyte 0x41\nscan 73\n"
                     "text  a\\tb\\\\\\x41\\r\n"
                     "byte 0\ntext \\x00F\n"));
    std::vector<uint8_t> expected = Cat(Cat(Ext(35), Ext(45)), Cat(Ext(84), Ext(103)));
    expected = Cat(Cat(expected, Ext(68)), Cat(Ext(81), {27, 3, 8, 27, 'A'}));
    // One space separates "text" from its argument; the second belongs to the text and is sent.
    // The escapes give 9 for \t, one backslash, 'A' for \x41 and 13 for \r.
    expected = Cat(Cat(expected, Ext(73)), {' ', 'a', 9, 'b', '\\', 'A', 13});
    // \x takes exactly two digits, so the F after \x00 is a letter of its own.
    expected = Cat(Cat(expected, Cat(Ext(3), Ext(3))), {'F'});  // a key 0 is Ctrl-@, as from the terminal
    EXPECT_EQ(At(0), expected);
}

struct BadScript {
    const char* name;
    const char* content;
};

// KeyScript is already a testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class KeyScriptErrors : public KeyScript, public testing::WithParamInterface<BadScript> {};

TEST_P(KeyScriptErrors, AreRefusedWhole) {
    EXPECT_FALSE(Load(GetParam().content));
    // 100 seconds is far enough to bring out anything that was queued. In the first case "text ok"
    // is a good line ahead of the bad one, so a loader that queued lines as it read them would
    // send "ok".
    EXPECT_EQ(At(100 * kSecond), std::vector<uint8_t>{}) << "a refused script must send nothing";
}

// Some cases sit just past a limit: F11 after F10, and 256 after the largest byte, 255.
INSTANTIATE_TEST_SUITE_P(Lines, KeyScriptErrors,
                         testing::Values(BadScript{"UnknownKey", "text ok\nkey Hyper-Q\n"},
                                         BadScript{"FunctionKeyOutOfRange", "key F11\n"},
                                         BadScript{"WaitWithoutSeconds", "wait soon\n"},
                                         BadScript{"ByteOutOfRange", "byte 256\n"},
                                         BadScript{"BadEscape", "text a\\q\n"},
                                         BadScript{"UnknownCommand", "press F1\n"}),
                         [](const testing::TestParamInfo<BadScript>& info) { return std::string(info.param.name); });

TEST_F(KeyScript, MissingFileIsRefused) { EXPECT_FALSE(kb::LoadScript("/nonexistent/keys.txt", kStart)); }

}  // namespace
