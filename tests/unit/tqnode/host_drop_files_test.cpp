// The drop files other BBSes write, read from fixture files made from the
// formats' public descriptions as hosts write them (tests/fixtures/dropfiles),
// with the sloppiness hosts show: LF-only and CR-only lines, missing final
// lines, blanks, two- and four-digit years, "unlimited" time, odd numbers,
// names in UTF-8 and in code page 437.
#include "tools/tqnode/dropfiles/host_drop_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "tools/tqnode/dropfiles/door32_sys.h"
#include "tools/tqnode/dropfiles/door_sys.h"
#include "tools/tqnode/dropfiles/dorinfo_def.h"

namespace tqnode {
namespace {

// Reads drop files of four formats into a HostCall, turns that into the door's DoorInfo record,
// and checks both against what the fixture or the text made here holds. ReadHostDropFile starts
// from a path and also settles format and node, while some tests call a single format's reader on
// text in memory. The later tests go the other way: WrittenBack compares the record before and
// after the door and yields a new file text only for DOOR.SYS. Refusals are judged by their
// message, which must name the line at fault without giving the caller's password away.
const std::string kFixtures = std::string(TQ_FIXTURES_DIR) + "/dropfiles/";

// Takes the counted bytes unchanged, so a code page 437 letter such as \x94 compares directly with
// the expected name.
std::string ToString(const Text& text) { return std::string(reinterpret_cast<const char*>(text.chars), text.length); }

// Binary and whole, line ends included, because the CR-only and LF-only fixtures are about just
// those bytes. A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The record hands out its byte totals as the 64 bits of a double. They have to be copied, not
// converted: the bits of 1.0 taken as a number would be 4607182418800017408.
double AmountOf(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// One reading of one fixture: the settings and node it is read with, then what the HostCall and
// the record made from it must hold. The table below fills it by position, so a field added or
// moved here shifts the meaning of its rows.
struct Expected {
    const char* fixture;  // directory/name
    ReadSettings settings;
    // 0 stands for no --node, so the node must come from the file or its name.
    int nodeGiven;
    DropFileFormat format;
    int node;
    FileLine::Kind line;
    int comOrHandle;  // the COM port or the handle, where the line has one
    int baud;         // in the record (38400 when the file tells none)
    std::string name, location;
    int securityLevel;
    int timesOn;
    std::string lastDateOn, lastTimeOn;
    int64_t secondsLeft;  // as the file tells it
    // Differs from secondsLeft only where the file tells more than the record may hold, as in the
    // door32-odd row, which is held at kMostSecondsLeft.
    int32_t recordSeconds;
    bool ansi, sysopAvailable;
    int uploads, downloads;
    double uploadBytes, downloadBytes;
    int32_t byteLimit, messagesPosted;
    std::string confAccess;
};

const ReadSettings kDefault{};
// The 2 changes how the graphics line is understood: DORINFO0.DEF gives ANSI under the default
// settings and plain ASCII under these, while dorinfoa.def gives ANSI under these.
const ReadSettings kDorinfoAnsiTwo{2, false};
// With true, the time line of DOOR32.SYS counts seconds. The 5400 in the door32-seconds fixture is
// then 5400 seconds; under the default settings it is minutes, 5400 * 60 = 324000 seconds.
const ReadSettings kDoor32Seconds{1, true};
using K = FileLine::Kind;
using F = DropFileFormat;

// A fixture may stand here more than once, read with other settings or another node. Amounts are
// written as products where the file counts in larger units: a DOOR.SYS limit of 1953 kilobytes is
// 1953 * 1024 = 1999872 bytes in the record, and CHAIN.TXT's transfers are scaled the same way.
// The 1966020 seconds of doorsys-cr are 32767 minutes.
const Expected kFixturesRead[] = {
    {"doorsys-52/DOOR.SYS", kDefault, 0, F::DoorSys, 3, K::Serial, 1, 115200, "Ada", "Bergen, Norway", 50, 127,
     "12-20-94", "21:37", 2745, 2745, true, true, 42, 117, 5242880, 15728640, 1953 * 1024, 88, "ABCDEF"},
    {"doorsys-31-lf/door.sys", kDefault, 0, F::DoorSys, 7, K::Local, 0, 38400, "Bj\x94rn \x8fgren", "G\x94teborg",
     20, 3, "01-02-23", "", 1800, 1800, false, false, 1, 2, 0, 0, 500 * 1024, 0, "A"},
    {"doorsys-cr/DOOR.SYS", kDefault, 0, F::DoorSys, 12, K::Serial, 2, 19200, "SYSOP", "The Board Room", 255, 32767,
     "01-05-96", "", 1966020, 1966020, true, true, 0, 0, 0, 0, 0, 0, ""},
    {"dorinfo-1/DORINFO1.DEF", kDefault, 0, F::DorinfoDef, 1, K::Serial, 1, 38400, "ADA LINDQVIST", "Bergen, Norway",
     50, 0, "", "", 2700, 2700, true, false, 0, 0, 0, 0, 0, 0, ""},
    {"dorinfo-0/DORINFO0.DEF", kDefault, 0, F::DorinfoDef, 10, K::Local, 0, 38400, "Zed", "Oslo", 10, 0, "", "",
     1200, 1200, true, false, 0, 0, 0, 0, 0, 0, ""},
    {"dorinfo-0/DORINFO0.DEF", kDorinfoAnsiTwo, 0, F::DorinfoDef, 10, K::Local, 0, 38400, "Zed", "Oslo", 10, 0, "",
     "", 1200, 1200, false, false, 0, 0, 0, 0, 0, 0, ""},
    {"dorinfo-a/dorinfoa.def", kDorinfoAnsiTwo, 0, F::DorinfoDef, 11, K::Serial, 2, 57600, "Bj\x94rn \x8fgren",
     "Malm\x94", 30, 0, "", "", 3600, 3600, true, false, 0, 0, 0, 0, 0, 0, ""},
    // A host that writes DORINFO1.DEF on every node: --node says which.
    {"dorinfo-1/DORINFO1.DEF", kDefault, 5, F::DorinfoDef, 5, K::Serial, 1, 38400, "ADA LINDQVIST",
     "Bergen, Norway", 50, 0, "", "", 2700, 2700, true, false, 0, 0, 0, 0, 0, 0, ""},
    {"chain-local/CHAIN.TXT", kDefault, 4, F::ChainTxt, 4, K::Local, 0, 38400, "GREYBEARD", "", 90, 0, "03-01-95", "",
     5400, 5400, true, false, 7, 9, 2048 * 1024, 4096 * 1024, 0, 0, ""},
    {"chain-remote/chain.txt", kDefault, 2, F::ChainTxt, 2, K::Serial, 1, 38400, "Kari Nordmann", "", 20, 0,
     "11-11-99", "", 600, 600, false, false, 0, 1, 0, 1024, 0, 0, ""},
    {"door32-telnet/DOOR32.SYS", kDefault, 0, F::Door32Sys, 3, K::Handle, 5, 38400, "ada", "", 80, 0, "", "", 2700,
     2700, true, false, 0, 0, 0, 0, 0, 0, ""},
    {"door32-seconds/door32.sys", kDoor32Seconds, 0, F::Door32Sys, 2, K::Local, 0, 38400, "bo", "", 50, 0, "", "",
     5400, 5400, true, false, 0, 0, 0, 0, 0, 0, ""},
    {"door32-seconds/door32.sys", kDefault, 0, F::Door32Sys, 2, K::Local, 0, 38400, "bo", "", 50, 0, "", "",
     5400 * 60, 5400 * 60, true, false, 0, 0, 0, 0, 0, 0, ""},
    {"door32-stdio/DOOR32.SYS", kDefault, 0, F::Door32Sys, 4, K::Stdio, 0, 57600, "Cy Real", "", 20, 0, "", "", 1800,
     1800, false, false, 0, 0, 0, 0, 0, 0, ""},
    {"door32-odd/DOOR32.SYS", kDefault, 0, F::Door32Sys, 255, K::Handle, 9, 2400, "di", "", 255, 0, "", "",
     99999999LL * 60, static_cast<int32_t>(kMostSecondsLeft), true, false, 0, 0, 0, 0, 0, 0, ""},
};

TEST(HostDropFiles, EachFixtureAsItsFormatDescribesIt) {
    for (const Expected& e : kFixturesRead) {
        SCOPED_TRACE(std::string(e.fixture) + (e.nodeGiven ? " --node " + std::to_string(e.nodeGiven) : ""));
        std::string error;
        // No format is given, so the reader has to tell it by itself.
        auto file = ReadHostDropFile(kFixtures + e.fixture, std::nullopt, e.nodeGiven, e.settings, error);
        ASSERT_TRUE(file) << error;
        const HostCall& c = file->call;
        EXPECT_EQ(c.format, e.format);
        EXPECT_EQ(c.node, e.node);
        EXPECT_EQ(c.line.kind, e.line);
        // The port is looked at only for a serial line, and the handle further down only for a
        // handle; for local and stdio lines the table's 0 is mere filling.
        if (e.line == K::Serial) {
            EXPECT_EQ(c.line.comPort, e.comOrHandle);
        }
        if (e.line == K::Handle) {
            EXPECT_EQ(c.line.handle, e.comOrHandle);
        }
        EXPECT_EQ(c.secondsLeft, e.secondsLeft);
        // An ordinary file must give no remarks. The message after << is evaluated only when the
        // check fails, so front() is not called on an empty list.
        EXPECT_TRUE(c.notes.empty()) << c.notes.front();

        const DoorInfo r = HostCallRecord(c);
        EXPECT_EQ(ToString(r.userName()), e.name);
        EXPECT_EQ(ToString(r.userLocation()), e.location);
        EXPECT_EQ(ToString(r.confAccess()), e.confAccess);
        EXPECT_EQ(ToString(r.lastDateOn()), e.lastDateOn);
        EXPECT_EQ(ToString(r.lastTimeOn()), e.lastTimeOn);
        EXPECT_EQ(ToString(r.graphics()), e.ansi ? "ANS" : "ASC");
        EXPECT_EQ(r.securityLevel(), e.securityLevel);
        EXPECT_EQ(r.timesOn(), e.timesOn);
        EXPECT_EQ(r.timeLeftSecs(), e.recordSeconds);
        // Only a line of kind Local sets local mode; a caller over stdio counts as remote.
        EXPECT_EQ(r.localMode(), e.line == K::Local ? 1 : 0);
        EXPECT_EQ(r.baudRate(), e.baud);
        EXPECT_EQ(r.sysopAvailable(), e.sysopAvailable ? 1 : 0);
        EXPECT_EQ(r.uploadCount(), e.uploads);
        EXPECT_EQ(r.downloadCount(), e.downloads);
        // Exact comparison is fine here, as whole numbers of this size have an exact double.
        EXPECT_EQ(AmountOf(r.uploadBytesBits()), e.uploadBytes);
        EXPECT_EQ(AmountOf(r.downloadBytesBits()), e.downloadBytes);
        EXPECT_EQ(r.byteLimit(), e.byteLimit);
        EXPECT_EQ(r.messagesPosted(), e.messagesPosted);
        // Neutral for what no format tells.
        EXPECT_EQ(r.ratioType(), kRatioDisabled);
        EXPECT_EQ(r.ratio(), 0);
        EXPECT_EQ(r.messagesRead(), 0);
        EXPECT_EQ(r.topCpsUpload(), 0);
        EXPECT_EQ(ToString(r.sentBy()), "");
        EXPECT_EQ(r.pagedSysop(), 0);
        EXPECT_EQ(r.statusBarOn(), 1);

        // Its content alone, under a name that says nothing, tells the format.
        DropFileText text(Slurp(kFixtures + e.fixture), "drop");
        EXPECT_EQ(FormatByContent(text), e.format);
    }
}

std::string Lines(std::initializer_list<const char*> lines) {
    std::string out;
    for (const char* l : lines) out += std::string(l) + "\r\n";
    return out;
}

// A DOOR.SYS of 31 lines with line `number` (1-based) replaced.
std::string DoorSysWith(std::initializer_list<std::pair<int, const char*>> changes) {
    // The lines other tests change or rely on: 4 is the node, 8 the page bell, 14 the password, 15
    // the security level, 18 and 19 the time left in seconds and minutes (600 and 10, which
    // agree), 31 the daily limit in kilobytes.
    std::vector<std::string> lines = {"COM1:", "2400", "8", "1", "19200", "Y", "Y", "Y", "Y", "Ada", "Here", "1", "2",
                                      "SECRET99", "50", "1", "01/01/95", "600", "10", "GR", "24", "Y", "A", "1",
                                      "01/01/99", "1", "Z", "0", "0", "0", "100"};
    // The index is not checked, so a number must lie between 1 and 31.
    for (const auto& [number, text] : changes) lines[static_cast<size_t>(number - 1)] = text;
    std::string out;
    for (const std::string& l : lines) out += l + "\r\n";
    return out;
}

TEST(HostDropFiles, RefusalsNameTheLineAndWhatItHolds) {
    struct Case {
        const char* name;
        const char* fileName;
        std::string content;
        int node;
        // Pieces that must all turn up in the message, in whatever order.
        std::vector<std::string> said;
    };
    // The file name chooses the format, since none is passed in. Messages show it in lower case,
    // so DORINFO1.DEF is expected back as "dorinfo1.def". Files that cannot tell their node are
    // refused with a hint at --node, and a DOOR.SYS that names node 1 is refused when --node says
    // 2.
    const Case cases[] = {
        {"DOOR.SYS node 0", "door.sys", DoorSysWith({{4, "0"}}), 0, {"door.sys line 4 (node number)", "\"0\""}},
        {"DOOR.SYS node past the door's", "door.sys", DoorSysWith({{4, "300"}}), 0, {"line 4", "\"300\"", "1 to 255"}},
        {"DOOR.SYS no time left", "door.sys", DoorSysWith({{19, "-5"}}), 0, {"line 19 (minutes left)", "no time left"}},
        {"DOOR.SYS minutes not a number", "DOOR.SYS", DoorSysWith({{19, "lots"}}), 0, {"line 19", "\"lots\""}},
        {"DOOR.SYS a printer port", "door.sys", DoorSysWith({{1, "LPT1:"}}), 0, {"line 1 (comm port)", "\"LPT1:\""}},
        {"DOOR.SYS ending before the time left", "door.sys", Lines({"COM1:", "2400", "8", "1"}), 0,
         {"line 19 (minutes left) is missing", "ends after line 4"}},
        {"DOOR.SYS for another node than --node", "door.sys", DoorSysWith({}), 2, {"for node 1", "--node says 2"}},
        {"DORINFO minutes", "DORINFO1.DEF",
         Lines({"B", "S", "S", "COM1", "2400 BAUD,N,8,1", "0", "A", "B", "C", "1", "10", "abc", "-1"}), 0,
         {"dorinfo1.def line 12 (minutes left)", "\"abc\""}},
        {"DORINFO.DEF tells no node", "DORINFO.DEF",
         Lines({"B", "S", "S", "COM1", "2400 BAUD,N,8,1", "0", "A", "B", "C", "1", "10", "5", "-1"}), 0,
         {"does not tell the node", "--node"}},
        {"CHAIN.TXT tells no node", "chain.txt", Slurp(kFixtures + "chain-local/CHAIN.TXT"), 0,
         {"chain.txt does not tell the node", "--node"}},
        {"DOOR32.SYS comm type 3", "door32.sys", Lines({"3", "7", "0", "B", "1", "R", "A", "10", "5", "1", "1"}), 0,
         {"door32.sys line 1 (comm type)", "\"3\""}},
        {"DOOR32.SYS handle not a number", "door32.sys",
         Lines({"2", "sock", "0", "B", "1", "R", "A", "10", "5", "1", "1"}), 0, {"line 2", "\"sock\""}},
        {"DOOR32.SYS node 256", "door32.sys", Lines({"2", "7", "0", "B", "1", "R", "A", "10", "5", "1", "256"}), 0,
         {"line 11 (node number)", "\"256\""}},
        {"DOOR32.SYS ten lines", "door32.sys", Lines({"2", "7", "0", "B", "1", "R", "A", "10", "5", "1"}), 0,
         {"line 11 (node number) is missing"}},
    };
    char dirTemplate[] = "/tmp/tqnode-dropfiles-XXXXXX";
    ASSERT_TRUE(mkdtemp(dirTemplate));
    const std::string dir = dirTemplate;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.fileName;
        std::ofstream(path, std::ios::binary) << c.content;
        std::string error;
        EXPECT_FALSE(ReadHostDropFile(path, std::nullopt, c.node, kDefault, error));
        for (const std::string& s : c.said) EXPECT_NE(error.find(s), std::string::npos) << error;
        // Removed before the next case, which leaves the directory empty for the rmdir at the end.
        unlink(path.c_str());
    }
    rmdir(dir.c_str());
}

TEST(HostDropFiles, ThePasswordIsNeverShown) {
    // A host that left out the work phone moves the password onto the
    // security level's line; one that added a line moves it further. What
    // is said about those lines never holds it.
    const std::string shifted[] = {
        DoorSysWith({{13, "SECRET99"}, {14, "50"}, {15, "SECRET99"}}),
        DoorSysWith({{15, "SECRET99"}, {16, "SECRET99"}}),
    };
    for (const std::string& content : shifted) {
        char path[] = "/tmp/tqnode-password-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        std::string error;
        // The format has to be given, because the temporary file's name does not tell it.
        auto read = ReadHostDropFile(path, DropFileFormat::DoorSys, 0, kDefault, error);
        unlink(path);
        ASSERT_TRUE(read) << error;
        // Without a remark the loop below would check nothing and pass, so there must be at least
        // one.
        ASSERT_FALSE(read->call.notes.empty());
        for (const std::string& note : read->call.notes) EXPECT_EQ(note.find("SECRET99"), std::string::npos) << note;
    }
    // Nor when it refuses the file: not a line that holds the same text,
    // nor one that holds it as a message would show it, in quotes (the
    // reader of the message could not tell that from the password quoted).
    struct Refused {
        const char* what;
        const char* password;     // line 14
        const char* minutesLine;  // line 19, which the file is refused for
        // For the first row only the tail of the password is looked for, so a message that showed
        // just a part of it would fail as well.
        const char* hidden;       // what the message must not hold
    };
    // None of the minutes lines is a number, which forces a refusal. In the last row the password
    // is the single byte 1, while the minutes line spells out in plain characters the quoted
    // escape a message would print for that byte; the two differ in the file but would look alike
    // on screen.
    const Refused refusals[] = {
        {"the password's text", "x4711", "x4711", "4711"},
        {"the password in quotes", "x4711", "\"x4711\"9", "\"x4711\""},
        {"the password's control byte as a message shows it", "\x01", "1\"\\x01\"", "\"\\x01\""},
    };
    for (const Refused& r : refusals) {
        SCOPED_TRACE(r.what);
        char path[] = "/tmp/tqnode-password-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        const std::string refused = DoorSysWith({{14, r.password}, {19, r.minutesLine}});
        ASSERT_EQ(write(fd, refused.data(), refused.size()), static_cast<ssize_t>(refused.size()));
        close(fd);
        std::string error;
        EXPECT_FALSE(ReadHostDropFile(path, DropFileFormat::DoorSys, 0, kDefault, error));
        EXPECT_NE(error.find("line 19"), std::string::npos) << error;
        // The value is withheld but the line is still named, so a sysop can find the fault in the
        // file.
        EXPECT_NE(error.find("not shown"), std::string::npos) << error;
        EXPECT_EQ(error.find(r.hidden), std::string::npos) << error;
        unlink(path);
    }
    // A line that merely looks like a number in quotes is shown as it is.
    char path[] = "/tmp/tqnode-password-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string shown = DoorSysWith({{14, "x4711"}, {19, "\"12\""}});
    ASSERT_EQ(write(fd, shown.data(), shown.size()), static_cast<ssize_t>(shown.size()));
    close(fd);
    std::string error;
    EXPECT_FALSE(ReadHostDropFile(path, DropFileFormat::DoorSys, 0, kDefault, error));
    // The outer quotes are the message's, the inner ones the file's.
    EXPECT_NE(error.find("\"\"12\"\""), std::string::npos) << error;
    unlink(path);
}

// A kilobyte count is scaled by 1024 and then has to fit the record: 100 gives 102400, anything
// below zero gives 0, and what is too large ends at kMostCount. A number too long even for 64 bits
// is treated as too large and does not make the reader refuse the file.
TEST(HostDropFiles, TheDailyDownloadLimitInTheRecordsRange) {
    struct Case {
        const char* kilobytes;  // DOOR.SYS line 31
        int32_t bytes;          // the record's limit
    };
    const Case cases[] = {
        {"100", 100 * 1024},
        {"0", 0},
        {"-5", 0},
        {"-9223372036854775807", 0},  // multiplied as it was, it would overflow
        {"9223372036854775807", static_cast<int32_t>(kMostCount)},
        {"99999999999999999999", static_cast<int32_t>(kMostCount)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kilobytes);
        DropFileText text(DoorSysWith({{31, c.kilobytes}}), "door.sys");
        std::string error;
        auto call = ReadDoorSys(text, kDefault, error);
        ASSERT_TRUE(call) << error;
        EXPECT_EQ(HostCallRecord(*call).byteLimit(), c.bytes);
    }
}

TEST(HostDropFiles, NamesAsTheDoorShowsThem) {
    struct Case {
        const char* name;
        std::string realName, alias, shown;
    };
    // The name is chosen first, alias before real name, then cleaned and converted. The bytes C3
    // B6 are one UTF-8 letter and become 94, but a lone 94 is not valid UTF-8 and so stays as code
    // page 437. A letter that code page has no place for becomes a question mark.
    const Case cases[] = {
        {"the alias first", "Ada Real", "ada", "ada"},
        {"no alias: the real name", "Bo Real", "", "Bo Real"},
        {"control bytes out, no blank left at an end", "\x01 Bo\x07 Real", "", "Bo Real"},
        {"DEL out", "x", "ada \x7f", "ada"},
        {"UTF-8 into code page 437", "", "Bj\xc3\xb6rn \xc3\x85gren", "Bj\x94rn \x8fgren"},
        {"code page 437 as it is", "", "Bj\x94rn", "Bj\x94rn"},
        {"a character code page 437 lacks", "", "\xc5\x81ukasz", "?ukasz"},
        {"cut to the field's 30 characters", std::string(40, 'x'), "", std::string(30, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = " 2 \n7\n38400\nB\n1\n" + c.realName + "\n" + c.alias + "\n10\n5\n1\n1\n";
        std::string error;
        DropFileText text(content, "door32.sys");
        auto read = ReadDoor32Sys(text, kDefault, error);
        ASSERT_TRUE(read) << error;
        EXPECT_EQ(ToString(HostCallRecord(*read).userName()), c.shown);
    }
}

TEST(HostDropFiles, DorinfoNamesFollowTheNode) {
    // One character holds the node: 1 to 9 for themselves, 0 for ten, then A for 11 up to Z for
    // 36. A result of 0 means that the name tells no node, as with two digits or another kind of
    // file.
    const std::pair<const char*, int> names[] = {
        {"DORINFO1.DEF", 1}, {"dorinfo9.def", 9}, {"DORINFO0.DEF", 10}, {"DORINFOA.DEF", 11},
        {"dorinfoz.def", 36}, {"/bbs/node3/DORINFO3.DEF", 3}, {"DORINFO.DEF", 0}, {"DORINFO10.DEF", 0},
        {"DORINFO#.DEF", 0}, {"DOOR.SYS", 0},
    };
    for (const auto& [name, node] : names) {
        EXPECT_EQ(DorinfoNode(name), node) << name;
        if (node) {
            // The way back is compared by node and not by name, as the names in the table vary in
            // case and may carry a directory.
            EXPECT_EQ(DorinfoNode(DorinfoName(node)), node) << name;
        }
    }
    // Past Z there is no character left, so node 37 has no name.
    EXPECT_EQ(DorinfoName(37), "");
}

// The DOOR.SYS fixtures after a door that used 125 seconds, the sysop giving
// five minutes back (PgUp) and switching the page bell off (Alt-C).
TEST(HostDropFiles, DoorSysGetsTheTimeLeftAndThePageBellBackAndNothingElse) {
    struct Case {
        const char* fixture;
        int64_t seconds;  // written back
    };
    const Case cases[] = {
        {"doorsys-52/DOOR.SYS", 2745 - 125 + 300},
        {"doorsys-31-lf/door.sys", 1800 - 125 + 300},
        {"doorsys-cr/DOOR.SYS", 1966020 - 125 + 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::string error;
        auto file = ReadHostDropFile(kFixtures + c.fixture, std::nullopt, 0, kDefault, error);
        ASSERT_TRUE(file) << error;
        DoorInfo before = HostCallRecord(file->call);
        // Forced on because the second fixture has the sysop unavailable; otherwise switching the
        // bell off would be no change for that file.
        before.sysopAvailable() = 1;
        DoorInfo after = before;
        after.setTimeLeftSecs(before.timeLeftSecs() - 125 + 300);
        after.sysopAvailable() = 0;
        // The two records are compared with each other, so only what changed during the door's run
        // is carried into the host's text.
        auto back = WrittenBack(*file, before, after);
        ASSERT_TRUE(back);
        DropFileText original(file->text.Content(), "door.sys"), written(*back, "door.sys");
        ASSERT_EQ(written.LineCount(), original.LineCount());
        // Line by line, 8, 18 and 19 hold the new values and every other line must read as before.
        for (int line = 1; line <= original.LineCount(); ++line) {
            SCOPED_TRACE(line);
            std::string expected = line == 18   ? std::to_string(c.seconds)
                                   : line == 19 ? std::to_string(c.seconds / 60)
                                   : line == 8  ? "N"
                                                : original.Line(line);
            EXPECT_EQ(written.Line(line), expected);
        }
        // Put the three lines back and the host's file is there again, byte
        // for byte: its line ends, and what follows its last line.
        EXPECT_EQ(written.WithLines({{8, original.Raw(8)}, {18, original.Raw(18)}, {19, original.Raw(19)}}),
                  original.Content());
        // Blanks around a value stay where the host put them.
        const std::string raw19 = original.Raw(19);
        // What follows the last non-blank character of the old line, if anything, must follow the
        // new number too.
        EXPECT_EQ(written.Raw(19), std::to_string(c.seconds / 60) + raw19.substr(raw19.find_last_not_of(' ') + 1));
        // A door that changed nothing leaves the file as it is.
        EXPECT_FALSE(WrittenBack(*file, before, before));
    }
}

TEST(HostDropFiles, TheOtherFormatsAreNeverWrittenBack) {
    for (const char* fixture : {"dorinfo-1/DORINFO1.DEF", "chain-local/CHAIN.TXT", "door32-telnet/DOOR32.SYS"}) {
        SCOPED_TRACE(fixture);
        std::string error;
        // CHAIN.TXT cannot be read without a node, so 4 is tried first. A fixture that refuses it
        // is read again without one and takes the node from the file or its name.
        auto file = ReadHostDropFile(kFixtures + fixture, std::nullopt, 4, kDefault, error);
        if (!file) file = ReadHostDropFile(kFixtures + fixture, std::nullopt, 0, kDefault, error);
        ASSERT_TRUE(file) << error;
        DoorInfo before = HostCallRecord(file->call), after = before;
        // Time and page bell are both changed, so a format that was written back would have
        // something to write.
        after.setTimeLeftSecs(before.timeLeftSecs() - 100);
        after.sysopAvailable() = 1;
        EXPECT_FALSE(WrittenBack(*file, before, after));
    }
}

TEST(HostDropFiles, AnUnlimitedTimeStaysUnlimitedAndNeverGoesBelowZero) {
    HostCall call;
    DoorInfo before, after;
    call.secondsLeft = 32767LL * 60;  // the sysop's "unlimited"
    before.setTimeLeftSecs(static_cast<int32_t>(kMostSecondsLeft));
    after.setTimeLeftSecs(static_cast<int32_t>(kMostSecondsLeft) - 90);
    // The door's use is taken from the host's own figure: 32767 * 60 = 1966020 seconds less the 90
    // between the two records gives 1965930. Storing the record's time instead would lose whatever
    // part of the host's figure the record could not hold.
    EXPECT_EQ(SecondsLeftAfter(call, before, after), 32767LL * 60 - 90);
    call.secondsLeft = 60;
    before.setTimeLeftSecs(60);
    after.setTimeLeftSecs(-300);  // the sysop took five minutes
    // The records differ by 360 seconds and only 60 were left, so the sum of -300 is raised to 0.
    EXPECT_EQ(SecondsLeftAfter(call, before, after), 0);
}

// Files are added to one directory step by step, from the least preferred to the most, so each
// search shows that the newcomer wins over those already there. The order of the statements
// therefore matters.
TEST(HostDropFiles, FoundByNameWithoutRegardToCaseOrInTheirDirectory) {
    char dirTemplate[] = "/tmp/tqnode-find-XXXXXX";
    ASSERT_TRUE(mkdtemp(dirTemplate));
    const std::string dir = dirTemplate;
    std::string error;
    std::ofstream(dir + "/CHAIN.TXT") << "x";
    EXPECT_EQ(FindHostDropFile(dir, std::nullopt, 0, error), dir + "/CHAIN.TXT");
    std::ofstream(dir + "/DORINFO2.DEF") << "x";
    std::ofstream(dir + "/dorinfo3.def") << "x";
    // Two DORINFO files and no node to choose between them: the search gives up and asks for
    // --node instead of taking one at random.
    EXPECT_FALSE(FindHostDropFile(dir, DropFileFormat::DorinfoDef, 0, error));
    EXPECT_NE(error.find("--node"), std::string::npos) << error;
    // Node 3 settles it, and the answer keeps the lower case the file has on disk.
    EXPECT_EQ(FindHostDropFile(dir, DropFileFormat::DorinfoDef, 3, error), dir + "/dorinfo3.def");
    std::ofstream(dir + "/Door.Sys") << "x";
    EXPECT_EQ(FindHostDropFile(dir, std::nullopt, 0, error), dir + "/Door.Sys");  // before DORINFOx.DEF and CHAIN.TXT
    std::ofstream(dir + "/DOOR32.SYS") << "x";
    EXPECT_EQ(FindHostDropFile(dir, std::nullopt, 0, error), dir + "/DOOR32.SYS");
    // A full path to a file works like a directory, with the name matched in any case and returned
    // as it is on disk.
    EXPECT_EQ(FindHostDropFile(dir + "/door32.sys", std::nullopt, 0, error), dir + "/DOOR32.SYS");
    EXPECT_FALSE(FindHostDropFile(dir + "/nothing.sys", std::nullopt, 0, error));
    for (const char* name : {"CHAIN.TXT", "DORINFO2.DEF", "dorinfo3.def", "Door.Sys", "DOOR32.SYS"})
        unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace tqnode
