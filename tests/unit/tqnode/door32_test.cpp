// DOOR32.SYS as other BBSes write it.
#include "tools/tqnode/dropfiles/door32_sys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tqnode {
namespace {

// Checks how the text of a DOOR32.SYS becomes a Door32, how the file is found on disk and how a
// Door32 becomes the record a door reads. Most tests join their lines in memory with Lines and
// hand the text to ParseDoor32, which yields either a value or nothing and an error message. The
// record test passes that value on to Door32DropFile and compares the record field by field, with
// ToString turning its counted Text fields into strings. Only the search test touches the disk, in
// a temporary directory it removes again.
std::string ToString(const Text& text) { return std::string(reinterpret_cast<const char*>(text.chars), text.length); }

// The end follows the last line too, so eleven entries make eleven finished lines. Passing "\n"
// gives the same file as a host with LF-only line ends writes it.
std::string Lines(std::initializer_list<const char*> lines, const char* end = "\r\n") {
    std::string out;
    for (const char* l : lines) out += std::string(l) + end;
    return out;
}

TEST(Door32, ParsesTheElevenLines) {
    std::string error;
    auto d = ParseDoor32(Lines({"2", "7", "38400", "Other BBS 1.0", "12", "Ada Real", "ada", "500", "45", "1", "3"}),
                         error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->commType, 2);
    EXPECT_EQ(d->handle, 7);
    EXPECT_EQ(d->baud, 38400);
    EXPECT_EQ(d->bbsName, "Other BBS 1.0");
    EXPECT_EQ(d->realName, "Ada Real");
    EXPECT_EQ(d->alias, "ada");
    EXPECT_EQ(d->securityLevel, 255);  // the drop file holds one byte
    EXPECT_EQ(d->minutesLeft, 45);
    EXPECT_EQ(d->emulation, 1);
    EXPECT_EQ(d->node, 3);
}

// Blanks around a number do not spoil it, an empty alias stays empty instead of failing the parse,
// and 255 is the highest node taken, since 256 is refused below.
TEST(Door32, LfLinesBlanksAndControlsInNames) {
    std::string error;
    auto d = ParseDoor32(Lines({" 0 ", "0", "0", "X", "1", "Bo\x07 Real", "", "10", "5", "0", "255"}, "\n"), error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->commType, 0);
    EXPECT_EQ(d->realName, "Bo Real");
    EXPECT_EQ(d->alias, "");
    EXPECT_EQ(d->node, 255);

    // No blank is left at an end where a control byte was taken out.
    d = ParseDoor32(Lines({"0", "0", "0", "X", "1", "\x01 Bo Real", "ada \x7f", "10", "5", "0", "1"}), error);
    ASSERT_TRUE(d) << error;
    EXPECT_EQ(d->realName, "Bo Real");
    EXPECT_EQ(d->alias, "ada");
}

TEST(Door32, RefusesBrokenFiles) {
    struct Case {
        const char* name;
        std::string content;
        // A piece of the error message, enough to show that the refusal came from the broken line
        // and not from some other one.
        const char* mentioned;
    };
    // The rows stay close to one good file, so the fault named is the only reason to refuse. The
    // handle -1 is wrong only because comm type 2 needs one; with type 0 a handle means nothing.
    const Case cases[] = {
        {"ten lines", Lines({"2", "7", "38400", "B", "1", "R", "A", "10", "5", "1"}), "11"},
        {"node 0", Lines({"2", "7", "38400", "B", "1", "R", "A", "10", "5", "1", "0"}), "node number"},
        {"node 256", Lines({"2", "7", "38400", "B", "1", "R", "A", "10", "5", "1", "256"}), "node number"},
        {"comm type 3", Lines({"3", "7", "38400", "B", "1", "R", "A", "10", "5", "1", "1"}), "comm type"},
        {"minutes not a number", Lines({"2", "7", "38400", "B", "1", "R", "A", "10", "5m", "1", "1"}), "minutes"},
        {"telnet without a handle", Lines({"2", "-1", "38400", "B", "1", "R", "A", "10", "5", "1", "1"}), "handle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(ParseDoor32(c.content, error));
        EXPECT_NE(error.find(c.mentioned), std::string::npos) << error;
    }
}

TEST(Door32, FoundWithoutRegardToCase) {
    // mkdtemp writes the name it picked over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dirTemplate[] = "/tmp/tqnode-door32-XXXXXX";
    ASSERT_TRUE(mkdtemp(dirTemplate));
    std::string dir = dirTemplate;
    // The unnamed stream is closed at the end of this statement, so the file exists before the
    // first search.
    std::ofstream(dir + "/DOOR32.SYS") << "x";
    // The result carries the name as it stands on disk, not as it was asked for; on a file system
    // that minds case only that one can be opened.
    EXPECT_EQ(FindDoor32File(dir + "/door32.sys"), dir + "/DOOR32.SYS");
    EXPECT_EQ(FindDoor32File(dir), dir + "/DOOR32.SYS");
    EXPECT_FALSE(FindDoor32File(dir + "/door.sys"));
    // rmdir takes only an empty directory, so the file goes first.
    unlink((dir + "/DOOR32.SYS").c_str());
    rmdir(dir.c_str());
}

TEST(Door32, TheCallersNameIsTheAliasElseTheRealNameCutToTheField) {
    Door32 d;
    d.realName = "Ada Real";
    d.alias = "ada";
    EXPECT_EQ(Door32CallerName(d), "ada");
    d.alias = "";
    EXPECT_EQ(Door32CallerName(d), "Ada Real");
    // Forty characters are more than the field has room for; one place of kUserNameRoom is not
    // available to the name, hence the - 1 below.
    d.realName = std::string(40, 'x');
    EXPECT_EQ(Door32CallerName(d), std::string(DoorInfo::kUserNameRoom - 1, 'x'));
    // The record must hold the very same cut name, or the door and whoever asks Door32CallerName
    // would know the caller by two names.
    EXPECT_EQ(ToString(Door32DropFile(d).userName()), Door32CallerName(d));
}

TEST(Door32, TheDropFileHoldsWhatDoor32SysTellsAndNeutralValuesElse) {
    std::string error;
    auto d = ParseDoor32(Lines({"2", "7", "19200", "Other BBS", "12", "Ada Real", "ada", "80", "45", "1", "3"}), error);
    ASSERT_TRUE(d) << error;
    const DoorInfo record = Door32DropFile(*d);
    const struct {
        const char* name;
        std::string got, expected;
    } texts[] = {
        {"userName", ToString(record.userName()), "ada"},
        {"userLocation", ToString(record.userLocation()), ""},
        {"confAccess", ToString(record.confAccess()), ""},
        {"graphics", ToString(record.graphics()), "ANS"},
        {"lastDateOn", ToString(record.lastDateOn()), ""},
        {"sentBy", ToString(record.sentBy()), ""},
    };
    for (const auto& t : texts) EXPECT_EQ(t.got, t.expected) << t.name;
    const struct {
        const char* name;
        // Wide enough for the record's integer fields of differing types, so one table can compare
        // them.
        long long got, expected;
    } numbers[] = {
        {"securityLevel", record.securityLevel(), 80},
        {"timeLeftSecs", record.timeLeftSecs(), 45 * 60},
        {"baudRate", record.baudRate(), 19200},
        {"localMode", record.localMode(), 0},
        {"ratioType (Disabled)", record.ratioType(), 4},
        {"ratio", record.ratio(), 0},
        {"timesOn", record.timesOn(), 0},
        {"uploadCount", record.uploadCount(), 0},
        {"downloadCount", record.downloadCount(), 0},
        {"byteLimit", record.byteLimit(), 0},
        {"messagesPosted", record.messagesPosted(), 0},
        {"topCpsUpload", record.topCpsUpload(), 0},
        {"sysopAvailable", record.sysopAvailable(), 0},
        {"pagedSysop", record.pagedSysop(), 0},
        {"captureOn", record.captureOn(), 0},
        {"statusBarOn", record.statusBarOn(), 1},
    };
    for (const auto& n : numbers) EXPECT_EQ(n.got, n.expected) << n.name;
    EXPECT_EQ(record.uploadBytesBits(), 0u);
    EXPECT_EQ(record.downloadBytesBits(), 0u);

    // Comm type 0 makes the record local, emulation 0 gives "ASC" where 1 gave "ANS" above, and a
    // baud rate of 0 is replaced by 38400.
    auto local = ParseDoor32(Lines({"0", "0", "0", "X", "1", "Bo Real", "", "10", "5", "0", "9"}), error);
    ASSERT_TRUE(local) << error;
    const DoorInfo localRecord = Door32DropFile(*local);
    EXPECT_EQ(ToString(localRecord.userName()), "Bo Real") << "no alias: the real name";
    EXPECT_EQ(localRecord.localMode(), 1);
    EXPECT_EQ(ToString(localRecord.graphics()), "ASC");
    EXPECT_EQ(localRecord.baudRate(), 38400) << "no baud rate given";
}

}  // namespace
}  // namespace tqnode
