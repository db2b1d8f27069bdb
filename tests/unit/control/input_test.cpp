// The input poll: keys from the sysop's keyboard and from the caller on the
// serial line, the cursor-key flags, and the carrier watch.
#include "control_fixture.h"
#include "kit/control/input.h"
#include "kit/control/time_keeping.h"
#include "kit/output/colour_codes.h"

namespace control_test {
namespace {

// The six cursor flags as one value, so that a comparison also catches a flag that was set in
// addition to the right one.
struct Flags {
    uint8_t up, down, left, right, home, end;
    bool operator==(const Flags&) const = default;
};
// The values are matched by position, so their order has to follow the fields of Flags.
Flags CurrentFlags() { return {door.keyUp, door.keyDown, door.keyLeft, door.keyRight, door.keyHome, door.keyEnd}; }
constexpr Flags kNone{0, 0, 0, 0, 0, 0};
constexpr Flags kUp{1, 0, 0, 0, 0, 0};
constexpr Flags kDown{0, 1, 0, 0, 0, 0};
constexpr Flags kLeft{0, 0, 1, 0, 0, 0};
constexpr Flags kRight{0, 0, 0, 1, 0, 0};
constexpr Flags kHome{0, 0, 0, 0, 1, 0};
constexpr Flags kEnd{0, 0, 0, 0, 0, 1};

// Lets a failed comparison name the flags. The casts to int are needed because a uint8_t would be
// printed as a character.
std::ostream& operator<<(std::ostream& out, const Flags& f) {
    return out << "up " << int(f.up) << " down " << int(f.down) << " left " << int(f.left) << " right "
               << int(f.right) << " home " << int(f.home) << " end " << int(f.end);
}

// A flag byte counts as on when it is not 0. Flipping only the lowest bit would turn 2 into 3 and
// leave the flag on, which the last two cases catch.
TEST(ToggleFlagTest, TurnsAnyTrueValueOff) {
    const struct {
        uint8_t before, after;
    } cases[] = {{0, 1}, {1, 0}, {2, 0}, {255, 0}};
    for (const auto& c : cases) {
        uint8_t flag = c.before;
        ToggleFlag(flag);
        EXPECT_EQ(flag, c.after) << "from " << int(c.before);
    }
}

// ---------------------------------------------------------------------------
// The local keyboard.

struct LocalCase {
    const char* name;
    std::vector<uint8_t> buffer;  // what the BIOS keyboard buffer holds
    // 0 means that the poll has no key to hand out, which is also the result for a cursor key:
    // that one shows in the flags alone.
    uint8_t key;
    Flags flags;
};

class LocalKeys : public ControlFixture, public testing::WithParamInterface<LocalCase> {};

TEST_P(LocalKeys, AreReturnedOrTurnedIntoFlags) {
    const LocalCase& c = GetParam();
    // The bytes are pushed raw, so a case can hold half an extended key. With a lone 0 the poll
    // must return and not wait for the scan code.
    for (uint8_t b : c.buffer) hostpc::keyboard::PushKey(b);
    EXPECT_EQ(PollKey(), c.key);
    EXPECT_EQ(CurrentFlags(), c.flags);
    // Set even where the poll returns 0, as for a function key without a use.
    EXPECT_TRUE(door.lastKeyLocal);
    // A scan code left behind would come back as a letter in the next poll: 72, the Up key, is
    // also 'H'.
    EXPECT_FALSE(hostpc::keyboard::KeyPressed()) << "the whole key is consumed";
    EXPECT_FALSE(door.sysopInterrupt);
}

INSTANTIATE_TEST_SUITE_P(Keys, LocalKeys,
                         testing::Values(LocalCase{"Letter", {'a'}, 'a', kNone},
                                         LocalCase{"HighByteUnchanged", {0xE9}, 0xE9, kNone},
                                         LocalCase{"EscOutsideChat", {27}, 27, kNone},
                                         LocalCase{"Up", {0, 72}, 0, kUp},
                                         LocalCase{"Down", {0, 80}, 0, kDown},
                                         LocalCase{"Left", {0, 75}, 0, kLeft},
                                         LocalCase{"Right", {0, 77}, 0, kRight},
                                         LocalCase{"Home", {0, 71}, 0, kHome},
                                         LocalCase{"End", {0, 79}, 0, kEnd},
                                         LocalCase{"UnusedFunctionKey", {0, 60}, 0, kNone},
                                         LocalCase{"LoneZero", {0}, 0, kNone}),
                         [](const testing::TestParamInfo<LocalCase>& info) { return std::string(info.param.name); });

TEST_F(ControlFixture, FlagsLastOnePollAndLastKeyLocalStays) {
    hostpc::keyboard::PushExtendedKey(72);
    PollKey();
    EXPECT_TRUE(door.keyUp);
    EXPECT_EQ(PollKey(), 0);
    EXPECT_EQ(CurrentFlags(), kNone);
    // Cleared by hand first, so that a poll which set it without a key would be noticed.
    door.lastKeyLocal = 0;
    PollKey();
    EXPECT_FALSE(door.lastKeyLocal) << "a poll without a key leaves it";
}

TEST_F(ControlFixture, LocalModeNeverTouchesThePort) {
    // No UART on the bus and no port open: a port operation would fail or crash.
    ASSERT_EQ(door.port, nullptr);
    hostpc::keyboard::PushKey('x');
    // Run() gives -1 when the door has not ended, as opposed to the 0 that the carrier tests
    // expect.
    EXPECT_EQ(Run([] { EXPECT_EQ(PollKey(), 'x'); }), -1);
}

// ---------------------------------------------------------------------------
// The caller's side.

class CallerKeys : public ControlFixture {
protected:
    // The base fixture has to be set up before a caller can be connected to it.
    void SetUp() override {
        ControlFixture::SetUp();
        line_ = &ConnectCaller();
    }
    // The bytes come in over the serial line and not through the keyboard buffer, so the poll
    // treats them as the caller's.
    void CallerTypes(const std::string& bytes) {
        line_->Send(bytes);
        Settle();
    }
    hostpc::test::UartTestPort* line_ = nullptr;
};

// A cursor key from the caller returns 27 together with its flag, unlike a local one, which
// returns 0.
struct RemoteCase {
    const char* name;
    std::string sent;
    uint8_t key;
    Flags flags;
    // Shows how many bytes the first poll took, with 0 for nothing left.
    int nextKey;  // what the following poll returns
};

class CallerSequences : public CallerKeys, public testing::WithParamInterface<RemoteCase> {};

TEST_P(CallerSequences, DecodeTheCursorKeys) {
    const RemoteCase& c = GetParam();
    CallerTypes(c.sent);
    EXPECT_EQ(PollKey(), c.key);
    EXPECT_EQ(CurrentFlags(), c.flags);
    EXPECT_FALSE(door.lastKeyLocal);
    // For "\x1b[Az" the first poll takes three bytes and leaves 'z'. In "\x1bxyz" the pair after
    // the ESC is taken although it means nothing, so 'z' is next again. With "\x1bq" no pair ever
    // forms and 'q' stays a key, but a lone '[' is dropped with its ESC.
    EXPECT_EQ(PollKey(), c.nextKey);
    EXPECT_EQ(CurrentFlags(), kNone);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CallerSequences,
    testing::Values(RemoteCase{"Up", "\x1b[Az", 27, kUp, 'z'},
                    RemoteCase{"Down", "\x1b[B", 27, kDown, 0},
                    RemoteCase{"Left", "\x1b[D", 27, kLeft, 0},
                    RemoteCase{"Right", "\x1b[C", 27, kRight, 0},
                    RemoteCase{"Home", "\x1b[H", 27, kHome, 0},
                    RemoteCase{"EndOfManyTerminals", "\x1b[K", 27, kEnd, 0},
                    RemoteCase{"PairNotInTheTableIsConsumed", "\x1bxyz", 27, kNone, 'z'},
                    RemoteCase{"SecondByteNotBracket", "\x1bOA", 27, kNone, 0},
                    RemoteCase{"PlainByteUnchanged", "Q", 'Q', kNone, 0},
                    RemoteCase{"ControlByteUnchanged", "\x18", 24, kNone, 0},
                    // Cut off: nothing follows within the bound.
                    RemoteCase{"BareEsc", "\x1b", 27, kNone, 0},
                    RemoteCase{"CutOffKeepsAByteThatIsNoSequence", "\x1bq", 27, kNone, 'q'},
                    RemoteCase{"CutOffBracketBelongsToTheSequence", "\x1b[", 27, kNone, 0}),
    [](const testing::TestParamInfo<RemoteCase>& info) { return std::string(info.param.name); });

TEST_F(CallerKeys, EscWaitIsBounded) {
    CallerTypes("\x1b");
    // Read after the ESC has been sent, so only the poll's own wait is measured.
    uint32_t before = pc::BiosTicks();
    EXPECT_EQ(PollKey(), 27);
    uint32_t waited = pc::BiosTicks() - before;
    // The BIOS clock runs at about 18.2 ticks a second, so 9 to 11 ticks are roughly 0.49 to 0.60
    // seconds.
    EXPECT_GE(waited, 9u);
    EXPECT_LE(waited, 11u) << "about half a second";
}

// One poll returns one key, and the sysop's goes first. The caller's key must then wait for a
// later poll, with its flags and its origin intact.
TEST_F(CallerKeys, CallersKeyIsKeptWhenTheSysopTypesInTheSamePoll) {
    CallerTypes("r\x1b[A");
    hostpc::keyboard::PushKey('l');
    EXPECT_EQ(PollKey(), 'l');
    EXPECT_TRUE(door.lastKeyLocal);
    EXPECT_EQ(PollKey(), 'r');
    EXPECT_FALSE(door.lastKeyLocal);
    // A held cursor key keeps its flag.
    hostpc::keyboard::PushExtendedKey(63);  // F5: nothing
    // F5 uses up this poll. The flags must stay clear although the caller's Up is already waiting,
    // because a flag belongs to the poll that returns its 27.
    EXPECT_EQ(PollKey(), 0);
    EXPECT_EQ(CurrentFlags(), kNone);
    EXPECT_EQ(PollKey(), 27);
    EXPECT_EQ(CurrentFlags(), kUp);
    EXPECT_FALSE(door.lastKeyLocal);
}

TEST_F(CallerKeys, LoneEscAtTheInactivityLimitIsAKey) {
    // The caller's ESC comes a moment before the 300 seconds run out; the
    // wait for the rest of its sequence passes the limit.
    SetTicksAfterStart(TicksFor(300) - 3);
    CallerTypes("\x1b");
    // Three ticks remain, but the wait for the rest of the sequence takes at least nine. Checking
    // the limit before counting the ESC as a key would end the session.
    int code = Run([] { EXPECT_EQ(PollKey(), 27); });
    EXPECT_EQ(code, -1) << "the session goes on";
    // Nearly the full 300 seconds again, so the lone ESC has renewed the limit.
    EXPECT_GT(IdleSecsLeft(), 295);
}

TEST_F(CallerKeys, CallersKeyRenewsTheInactivityLimit) {
    // About 220 seconds, still inside the limit of 300.
    SetTicksAfterStart(4000);
    CallerTypes("k");
    // Taken after the key was sent and before the poll, so a stamp at or after it can only come
    // from the poll.
    uint32_t now = pc::BiosTicks();
    EXPECT_EQ(PollKey(), 'k');
    EXPECT_GE(door.lastKeyTicks, now);
}

// Carrier loss ends the door in every wait, with carrierLost written back.
// The caller hangs up a moment after the wait has begun.
struct CarrierCase {
    const char* name;
    std::string callerSent;  // before the wait begins
    // Must not come back by itself: the loss of the carrier has to end the door from inside it.
    std::function<void()> wait;
};

class CarrierLoss : public CallerKeys, public testing::WithParamInterface<CarrierCase> {};

TEST_P(CarrierLoss, EndsTheDoorAndTellsTheBbs) {
    if (!GetParam().callerSent.empty()) CallerTypes(GetParam().callerSent);
    // 0.2 seconds is shorter than the half second an ESC is waited on, so in the EscWait case the
    // caller hangs up in the middle of that single poll.
    HangUpAfterNs(200'000'000);
    int code = Run([&] {
        GetParam().wait();
        // Reached only if the wait comes back, since ending the door leaves the lambda before this
        // line.
        ADD_FAILURE() << "the wait returned";
    });
    EXPECT_EQ(code, 0);
    DoorInfo written;
    // The record is read back from the drop file, because that is what the BBS gets to see, not
    // the state in memory.
    ASSERT_TRUE(ReadDropFile(written));
    EXPECT_TRUE(written.carrierLost());
    EXPECT_EQ(door.port, nullptr) << "port closed";
}

INSTANTIATE_TEST_SUITE_P(
    Waits, CarrierLoss,
    testing::Values(CarrierCase{"Polling", "", [] { for (;;) PollKey(); }},
                    CarrierCase{"PausePrompt", "", [] { PausePrompt(); }},
                    CarrierCase{"Chat", "",
                                [] {
                                    // F1 opens the chat inside PollKey(), so this one call stays
                                    // in the chat's own wait.
                                    hostpc::keyboard::PushExtendedKey(59);  // F1
                                    PollKey();
                                }},
                    // One poll that waits for the rest of an ESC sequence.
                    CarrierCase{"EscWait", "\x1b", [] { PollKey(); }}),
    [](const testing::TestParamInfo<CarrierCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace control_test
