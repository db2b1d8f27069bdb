// The shared text helpers, and the counted-string fields of the drop file.
#include "common/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "kit/lifecycle/door_info.h"
#include "platform/host/test_support.h"

namespace {

// Copies by the stored length, not up to a zero byte, so lengths and bytes above 127 are compared
// exactly as the Text holds them.
std::string Str(const Text& text) { return std::string(reinterpret_cast<const char*>(text.chars), text.length); }

// Passes an explicit byte count, so no terminator is needed. The count is narrowed to 16 bits, so
// a string of 65536 bytes or more would lose its upper bits here.
Text Make(const std::string& s) {
    Text text;
    text.AssignBytes(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint16_t>(s.size()));
    return text;
}

// One input with both expected results: right for PadRight and left for PadLeft, each called with
// the same text and width n.
struct PadCase {
    const char* text;
    uint8_t n;
    const char* right;
    const char* left;
};

TEST(TextTest, PadRightAndPadLeft) {
    const std::string fifty(50, 'x');
    // Longer than the width limit, so padding to 255 must cut it to fifty. Being all one letter,
    // it can't show which end is kept; the "abcdef" row does that.
    const std::string sixty(60, 'x');
    const PadCase cases[] = {
        {"abc", 6, "abc   ", "   abc"},
        {"abcdef", 3, "abc", "abc"},  // too long: the first n characters, both ways
        {"abc", 3, "abc", "abc"},
        {"", 2, "  ", "  "},
        {"abc", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.n));
        EXPECT_EQ(Str(PadRight(c.text, c.n)), c.right);
        EXPECT_EQ(Str(PadLeft(c.text, c.n)), c.left);
    }
    // The width never exceeds 50.
    EXPECT_EQ(Str(PadRight("a", 200)), "a" + std::string(49, ' '));
    // 51 is the first width over the limit. The width has to be capped before the spaces are
    // counted: 50 spaces and then the letter, cut to 50, would lose the "a".
    EXPECT_EQ(Str(PadLeft("a", 51)), std::string(49, ' ') + "a");
    EXPECT_EQ(Str(PadRight(Make(sixty), 255)), fifty);
    EXPECT_EQ(Str(PadLeft(Make(sixty), 255)), fifty);
}

TEST(TextTest, UpperTextChangesOnlyAToZ) {
    // The characters @ [ ` { sit directly outside A-Z and a-z, so a range check that is off by one
    // changes one of them.
    EXPECT_EQ(Str(UpperText("az AZ 09 @[`{ mixed")), "AZ AZ 09 @[`{ MIXED");
    // Bytes above 127 (CP437 letters such as 0x84) are left alone.
    EXPECT_EQ(Str(UpperText(Make("\x84\xE1z"))), "\x84\xE1Z");
}

// The smallest int32_t has no positive counterpart in 32 bits, so a conversion that simply negates
// first would overflow on the last row.
TEST(TextTest, IntToText) {
    const struct {
        int32_t value;
        const char* text;
    } cases[] = {
        {0, "0"}, {7, "7"}, {-7, "-7"}, {1000, "1000"}, {2147483647, "2147483647"},
        {std::numeric_limits<int32_t>::min(), "-2147483648"},
    };
    for (const auto& c : cases) EXPECT_EQ(Str(IntToText(c.value)), c.text) << c.value;
}

// A sign comes before the "$", so "-$10" is -16, and "$1F" is 1 * 16 + 15 = 31. Hex is held to the
// signed range too: "$80000000" fails instead of wrapping to a negative number. A failure can't be
// told from a real zero by the result.
TEST(TextTest, TextToInt) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"42", 42},
        {"   42", 42},
        {"+42", 42},
        {"-42", -42},
        {"$1F", 31},
        {"$ff", 255},
        {"-$10", -16},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<int32_t>::min()},
        {"$7FFFFFFF", 2147483647},
        {"007", 7},
        // Failures give 0.
        {"", 0},
        {"   ", 0},
        {"-", 0},
        {"$", 0},
        {"42 ", 0},  // nothing may follow
        {"4x2", 0},
        {"$1G", 0},
        {"1F", 0},   // hex digits need the "$"
        {"- 4", 0},
        {"2147483648", 0},
        {"-2147483649", 0},
        {"$80000000", 0},
        {"99999999999999999999", 0},
    };
    // The quotes in the message make leading and trailing spaces visible when a row fails.
    for (const auto& c : cases) EXPECT_EQ(TextToInt(c.text), c.value) << '"' << c.text << '"';
}

TEST(TextTest, FileExistsOnlyForFiles) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("tq_text_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "SUBDIR");
    std::ofstream(dir / "PLAIN.TXT") << "x";
    std::ofstream(dir / "LOCKED.TXT") << "x";
    // Replacing the permissions leaves the owner read access only. The directory itself stays
    // writable, so the file can still be removed at the end.
    std::filesystem::permissions(dir / "LOCKED.TXT", std::filesystem::perms::owner_read,
                                 std::filesystem::perm_options::replace);

    hostpc::test::MachineOptions options;
    // The drive has to be set in the options before ResetMachine receives them; the C: paths below
    // then refer to this directory.
    options.driveC = dir.string();
    hostpc::test::ResetMachine(options);

    const struct {
        const char* path;
        bool exists;
    } cases[] = {
        {"C:\\PLAIN.TXT", true},
        {"c:\\plain.txt", true},    // DOS names match without regard to case
        {"C:\\LOCKED.TXT", true},   // read-only files count
        {"C:\\SUBDIR", false},      // a directory is no file
        {"C:\\MISSING.TXT", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(FileExists(c.path), c.exists) << c.path;

    // The loop uses EXPECT, which doesn't leave the test, so this cleanup is reached even when a
    // row fails.
    std::filesystem::remove_all(dir);
}

// The largest double, 2^1024 - 2^971, written out.
const char* const kLargestDouble =
    "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955863276687817154045895351"
    "43824642343213268894641827684675467035375169860499105765512820762454900903893289440758685084551339423045832369032"
    "22948165808559332123348274797826204144723168738177180919299881250404026184124858368";

// Ties go to the even neighbour: 1.5 and 2.5 both give 2, and 3.5 gives 4. Adding one half and
// truncating would fail for 0.49999999999999994, because that sum already rounds to 1.0.
// Infinities and NaN give "0".
TEST(TextTest, WholeNumberTextRoundsHalfToEven) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {1.0, "1"},
        {0.5, "0"},
        {1.5, "2"},
        {2.5, "2"},
        {3.5, "4"},
        {0.49999999999999994, "0"},  // the largest double below one half
        {0.5000000000000001, "1"},
        {-0.4, "0"},                 // no "-0"
        {-0.5, "0"},
        {-1.5, "-2"},
        {-2.6, "-3"},
        {123456789.75, "123456790"},
        {999999999.5, "1000000000"},
        {1e9, "1000000000"},
        {2147483647.0, "2147483647"},
        {2147483648.0, "2147483648"},
        {4294967296.5, "4294967296"},
        {-3e9, "-3000000000"},
        {4503599627370495.5, "4503599627370496"},  // 2^52 - 1/2
        {9007199254740992.0, "9007199254740992"},  // 2^53
        {1e18, "1000000000000000000"},
        {1e20, "100000000000000000000"},
        {18446744073709551616.0, "18446744073709551616"},  // 2^64
        {std::numeric_limits<double>::denorm_min(), "0"},
        {inf, "0"},
        {-inf, "0"},
        {std::numeric_limits<double>::quiet_NaN(), "0"},
        {-std::numeric_limits<double>::quiet_NaN(), "0"},
    };
    for (const auto& c : cases) {
        // The function takes the raw 64 bits of the double. An ordinary conversion to uint64_t
        // would drop the fraction before any rounding could be tested.
        EXPECT_EQ(Str(WholeNumberText(std::bit_cast<uint64_t>(c.value))), c.text) << c.text;
    }
}

TEST(TextTest, WholeNumberTextOfHugeValuesIsCutAt255) {
    const std::string largest = kLargestDouble;
    // Guards the literal, which is joined from pieces, before its prefixes serve as expected
    // values.
    ASSERT_EQ(largest.size(), 309u);
    EXPECT_EQ(Str(WholeNumberText(std::bit_cast<uint64_t>(std::numeric_limits<double>::max()))),
              largest.substr(0, 255));
    // The minus sign takes one of the 255 places, leaving room for 254 digits.
    EXPECT_EQ(Str(WholeNumberText(std::bit_cast<uint64_t>(-std::numeric_limits<double>::max()))),
              "-" + largest.substr(0, 254));
    // 2^200 = 1606938044258990275541962092341162602522202993782792835301376 (61 digits).
    EXPECT_EQ(Str(WholeNumberText(std::bit_cast<uint64_t>(0x1p200))),
              "1606938044258990275541962092341162602522202993782792835301376");
}

TEST(TextTest, CountedFieldNeverRunsIntoTheNextField) {
    DoorInfo info;
    // The graphics field has room for 3 characters; a length byte of 200
    // must not pull in the local-mode byte and whatever follows.
    info.bytes[DoorInfo::kGraphics] = 200;
    // kGraphics is the offset of the length byte, so the characters start one byte later.
    info.bytes[DoorInfo::kGraphics + 1] = 'A';
    info.bytes[DoorInfo::kGraphics + 2] = 'N';
    info.bytes[DoorInfo::kGraphics + 3] = 'S';
    info.bytes[DoorInfo::kLocalMode] = 'X';
    EXPECT_EQ(Str(info.graphics()), "ANS");
    // The text getter limits the length to the room and reads "ANS", but this check goes by the
    // stored length byte, so the same bytes give false.
    EXPECT_FALSE(info.graphicsIsAnsi()) << "a length of 200 is no \"ANS\"";

    info.bytes[DoorInfo::kUserName] = 255;
    // The room includes the length byte, so starting at 1 fills exactly the 30 characters expected
    // below.
    for (int i = 1; i < DoorInfo::kUserNameRoom; ++i) info.bytes[DoorInfo::kUserName + i] = 'n';
    info.bytes[DoorInfo::kUserLocation] = 'L';
    EXPECT_EQ(Str(info.userName()), std::string(30, 'n'));

    // Writing cuts to the room and leaves the next field alone.
    info.setGraphics("ANSI");
    // The stored length must be that of the cut text, 3, not the 4 of "ANSI".
    EXPECT_EQ(info.bytes[DoorInfo::kGraphics], 3);
    EXPECT_EQ(info.bytes[DoorInfo::kLocalMode], 'X');
}

// Both the length byte, exactly 3, and the capital letters must match. Rows with "ANS" in place
// but a length of 0, 2 or 200 therefore fail.
TEST(TextTest, AnsiOnlyForExactlyAnsByItsLengthByte) {
    const struct {
        std::vector<uint8_t> field;  // length byte and characters, as stored
        bool ansi;
    } cases[] = {
        {{3, 'A', 'N', 'S'}, true},       {{3, 'a', 'n', 's'}, false}, {{4, 'A', 'N', 'S', 'I'}, false},
        {{2, 'A', 'N', 'S'}, false},      {{200, 'A', 'N', 'S'}, false}, {{0, 'A', 'N', 'S'}, false},
        {{3, 'A', 'N', 'T'}, false},      {{3, 'A', 'S', 'C'}, false},
    };
    for (const auto& c : cases) {
        // A new record for each row keeps bytes written by an earlier row out of the next check.
        DoorInfo info;
        std::copy(c.field.begin(), c.field.end(), info.bytes + DoorInfo::kGraphics);
        // The cast prints the length as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(info.graphicsIsAnsi(), c.ansi) << "length byte " << int(c.field[0]);
    }
}

}  // namespace
