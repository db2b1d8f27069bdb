// tqnode show, set and fields: the BBS's two records, a drop file and a node
// configuration, decoded, changed and named field by field (records.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/tqnode/base/files.h"
#include "tools/tqnode/commands/command_line.h"
#include "tools/tqnode/commands/commands.h"
#include "tools/tqnode/dropfiles/records.h"

namespace tqnode {
namespace {

// "door" is taken as a second word for the drop file. On false, kind is left as it was, so the
// caller must not use it.
bool ParseKind(const std::string& text, RecordKind& kind) {
    if (text == "dropfile" || text == "door") kind = RecordKind::DropFile;
    else if (text == "config") kind = RecordKind::NodeConfig;
    else return false;
    return true;
}

// Loads a record file for show and set: the whole file, and its kind.
bool LoadRecord(const std::string& path, const std::string& asKind, std::string& content, RecordKind& kind,
                int& exitCode) {
    if (!ReadWholeFile(path, content)) {
        if (errno == EINVAL)  // a FIFO or a device
            std::fprintf(stderr, "tqnode: %s is not a regular file\n", path.c_str());
        else
            std::fprintf(stderr, "tqnode: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        // The exit codes differ by cause: a file that cannot be read or is too short gives
        // kExitFailure, one whose kind cannot be told gives kExitUsage, since --as on the command
        // line would settle it.
        exitCode = kExitFailure;
        return false;
    }
    if (!asKind.empty()) {
        ParseKind(asKind, kind);  // the command line took only the two kinds
    } else {
        // Reached only without --as: a kind given by the sysop wins, and then neither name nor
        // size is used to choose.
        auto guessed = GuessRecordKind(path, content.size());
        if (!guessed) {
            std::fprintf(stderr,
                         "tqnode: %s is %zu bytes: neither a drop file (1453) nor a node configuration (10000); "
                         "name it TQDOOR.n or CONFIG.n, or give --as\n",
                         path.c_str(), content.size());
            exitCode = kExitUsage;
            return false;
        }
        kind = *guessed;
    }
    // The decoding and changing functions get a bare pointer to the record, so the buffer must
    // hold all of it. A file of 1453 bytes read with --as config stops here, as a configuration
    // has 10000. A longer file passes, and its extra bytes stay in content.
    if (content.size() < RecordSize(kind)) {
        std::fprintf(stderr, "tqnode: %s is %zu bytes, shorter than a %s (%u bytes)\n", path.c_str(),
                     content.size(), RecordWords(kind), RecordSize(kind));
        exitCode = kExitFailure;
        return false;
    }
    return true;
}

// Each of these words must be one ParseKind knows, because LoadRecord does not look at its result.
const std::vector<std::string> kKindNames = {"dropfile", "config"};
constexpr const char* kAsHelp = "the kind of record, when neither its size nor its name tells it";

}  // namespace

int CommandShow(const std::vector<std::string>& args) {
    std::string path, asKind;
    bool json = false;
    CommandLine line("show", "Decodes a drop file (TQDOOR.N, 1453 bytes) or a node configuration (CONFIG.N,\n"
                             "10000 bytes) into one name = value line per field.");
    line.Argument("FILE", path, "the record file").Required();
    line.Switch("--json", json, "one JSON object instead");
    line.Choice("--as", kKindNames, asKind, kAsHelp).Default("by size, else by name");
    if (auto exit = line.Parse(args)) return *exit;
    std::string content;
    // Has no value until LoadRecord returns true; on false the only thing to use is exitCode.
    RecordKind kind;
    int exitCode = 0;
    if (!LoadRecord(path, asKind, content, kind, exitCode)) return exitCode;
    const uint8_t* record = reinterpret_cast<const uint8_t*>(content.data());
    // The JSON form is also given the size of the whole file, the text form only the record.
    std::string out = json ? ShowJson(kind, record, content.size()) : ShowText(kind, record);
    std::fputs(out.c_str(), stdout);
    return 0;
}

// The file is read whole, changed in memory and written back whole, so a refused value leaves
// nothing half done on disk.
int CommandSet(const std::vector<std::string>& args) {
    std::string path, asKind;
    std::vector<std::string> assignments;
    CommandLine line("set", "Changes fields of a drop file or node configuration, all of them or none.");
    line.Argument("FILE", path, "the record file").Required();
    line.Rest("field=value", assignments, "the names show prints (tqnode fields lists them)").Required();
    line.Choice("--as", kKindNames, asKind, kAsHelp).Default("by size, else by name");
    if (auto exit = line.Parse(args)) return *exit;
    // A record reached through a symbolic link is written where the link
    // points; the link stays.
    if (char* real = realpath(path.c_str(), nullptr)) {
        // When realpath fails, as for a file that does not exist, path stays as typed and
        // LoadRecord reports the error.
        path = real;
        // With a null buffer realpath allocates its result, and the caller has to free it.
        free(real);
    }
    std::string content;
    RecordKind kind;
    int exitCode = 0;
    if (!LoadRecord(path, asKind, content, kind, exitCode)) return exitCode;
    // All or nothing: the file is written only when every assignment holds.
    uint8_t* record = reinterpret_cast<uint8_t*>(content.data());
    // The loop goes on after a refusal, so one run names every bad assignment. With three
    // assignments of which two are wrong, both messages appear and the good one is discarded with
    // the buffer.
    bool refused = false;
    for (const std::string& a : assignments) {
        // Assignments are applied in the order given, each to the bytes the earlier ones left.
        std::string error = ApplyAssignment(kind, record, a);
        if (!error.empty()) {
            std::fprintf(stderr, "tqnode: %s\n", error.c_str());
            refused = true;
        }
    }
    if (refused) {
        std::fprintf(stderr, "tqnode: %s left unchanged\n", path.c_str());
        return kExitUsage;
    }
    // The size is that of the file as loaded, so bytes behind the record are written back too.
    if (!WriteFileAtomically(path, content.data(), content.size())) {
        std::fprintf(stderr, "tqnode: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    return 0;
}

int CommandFields(const std::vector<std::string>& args) {
    std::string kindName;
    CommandLine line("fields", "Lists the fields of a drop file or a node configuration: each name as show and set\n"
                               "write it, the values it takes, and what the door does with it.");
    line.Argument("dropfile|config", kindName, "which record").Required();
    if (auto exit = line.Parse(args)) return *exit;
    RecordKind kind;
    // The kind is a plain argument here, not a Choice as in --as, so Parse takes any word and the
    // check is made by hand. ParseKind's second word, "door", therefore works here as well.
    if (!ParseKind(kindName, kind)) return line.Refuse("the record is dropfile or config, got \"" + kindName + "\"");
    // Two lines per field: the name and its values, then the meaning. The empty string fills the
    // 16 columns of the name, so the meaning lines up under the values.
    for (const Field& f : FieldsOf(kind))
        std::printf("%-16s %s\n%-16s %s\n", f.name.c_str(), FieldRange(f).c_str(), "", f.meaning.c_str());
    return 0;
}

}  // namespace tqnode
