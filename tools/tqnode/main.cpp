// tqnode: the sysop's tool on the BBS side of the door.
//
//   tqnode init DIR [--node N] [--drive-c ROOT]
//   tqnode show FILE [--json] [--as dropfile|config]
//   tqnode set FILE [--as dropfile|config] field=value ...
//
// Exit code 0 on success, 1 when a file cannot be read or written, 2 for a
// wrong command line or a refused value.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/tqnode/commands.h"
#include "tools/tqnode/demo_bbs.h"
#include "tools/tqnode/files.h"
#include "tools/tqnode/records.h"

namespace tqnode {
namespace {

void PrintUsage(FILE* to) {
    std::fputs(
        "usage:\n"
        "  tqnode init DIR [--node N] [--drive-c ROOT]   write a demo BBS (CONFIG.N, TQDOOR.N) into DIR\n"
        "  tqnode show FILE [--json] [--as dropfile|config]\n"
        "  tqnode set FILE [--as dropfile|config] field=value ...\n"
        "  tqnode fields dropfile|config                 list the field names\n"
        "  tqnode user --bbs DIR add NAME [field=value ...] | set NAME field=value ... | show NAME [--json] | list\n"
        "  tqnode serve --listen ADDR:PORT --bbs DIR [--nodes N] [--door PATH | --dos [--dos-exe PATH]]\n"
        "               [--terminal auto|bbs|xterm] [--charset auto|cp437|utf8]\n"
        "  tqnode door32 PATH/door32.sys [--door PATH] [--work DIR]\n",
        to);
}

// Three digits at most keep `value` at 999 or less, so the sum cannot overflow before the range
// check. "007" gives 7; "256" and "-1" are refused. `node` is written only on success, so a
// default set beforehand survives a refusal.
bool ParseNode(const std::string& text, int& node) {
    if (text.empty() || text.size() > 3) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 255) return false;
    node = value;
    return true;
}

// Takes "door" as a second word for the drop file. `kind` is left as it was when the word is
// unknown, so it must not be read after a false.
bool ParseKind(const std::string& text, RecordKind& kind) {
    if (text == "dropfile" || text == "door") kind = RecordKind::DropFile;
    else if (text == "config") kind = RecordKind::NodeConfig;
    else return false;
    return true;
}

// Options and the directory may come in any order, and a repeated option keeps its last value. An
// option given last without its value matches neither option branch, starts with '-' and so ends
// in the usage text, as does a second directory.
int CommandInit(const std::vector<std::string>& args) {
    std::string dir, driveRoot = "/";
    int node = 1;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--node" && i + 1 < args.size()) {
            // The ++i steps on to the value, so args[i] in the message below is the text that was
            // refused.
            if (!ParseNode(args[++i], node)) {
                std::fprintf(stderr, "tqnode: the node number must be 1 to 255, got \"%s\"\n", args[i].c_str());
                return kExitUsage;
            }
        } else if (args[i] == "--drive-c" && i + 1 < args.size()) {
            driveRoot = args[++i];
        } else if (dir.empty() && !args[i].empty() && args[i][0] != '-') {
            dir = args[i];
        } else {
            PrintUsage(stderr);
            return kExitUsage;
        }
    }
    if (dir.empty()) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    std::string howToRun, error;
    // Exit code 1 here sets a failure to write the demo apart from a wrong command line, and
    // nothing reaches stdout unless the whole set-up succeeded.
    if (!InitDemoBbs(dir, node, driveRoot, howToRun, error)) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    std::fputs(howToRun.c_str(), stdout);
    return 0;
}

// Loads a record file for show and set: the whole file, and its kind.
bool LoadRecord(const std::string& path, const std::string& asKind, std::string& content, RecordKind& kind,
                int& exitCode) {
    // The message must be built from errno straight away, before another library call can change
    // it.
    if (!ReadWholeFile(path, content)) {
        std::fprintf(stderr, "tqnode: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        exitCode = kExitFailure;
        return false;
    }
    // A kind given with --as wins over both size and name; guessing is only for when it is absent.
    if (!asKind.empty()) {
        if (!ParseKind(asKind, kind)) {
            std::fprintf(stderr, "tqnode: --as takes dropfile or config, got \"%s\"\n", asKind.c_str());
            exitCode = kExitUsage;
            return false;
        }
    } else {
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
    // Needed because a kind taken from --as or from the file name says nothing about the length: a
    // TQDOOR.1 of 100 bytes gets this far and is refused here. The show and set functions receive
    // a bare pointer without a length, so this check is what keeps them inside the buffer. A
    // longer file passes, and its extra bytes stay in `content`.
    if (content.size() < RecordSize(kind)) {
        std::fprintf(stderr, "tqnode: %s is %zu bytes, shorter than a %s record (%u bytes)\n", path.c_str(),
                     content.size(), RecordName(kind), RecordSize(kind));
        exitCode = kExitFailure;
        return false;
    }
    return true;
}

// The first word that is not an option is the file; a second one is an error, since one record is
// shown at a time.
int CommandShow(const std::vector<std::string>& args) {
    std::string path, asKind;
    bool json = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--json") json = true;
        else if (args[i] == "--as" && i + 1 < args.size()) asKind = args[++i];
        else if (path.empty()) path = args[i];
        else {
            PrintUsage(stderr);
            return kExitUsage;
        }
    }
    if (path.empty()) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    std::string content;
    RecordKind kind;
    int exitCode = 0;
    if (!LoadRecord(path, asKind, content, kind, exitCode)) return exitCode;
    // `record` points into `content`, so the string must neither change size nor go away while the
    // record is in use.
    const uint8_t* record = reinterpret_cast<const uint8_t*>(content.data());
    // JSON is given the size of the whole file, which may be larger than the record itself.
    std::string out = json ? ShowJson(kind, record, content.size()) : ShowText(kind, record);
    std::fputs(out.c_str(), stdout);
    return 0;
}

// The first word that is not --as is the file and each later one is kept as an assignment. Their
// form is not looked at here; ApplyAssignment judges them one by one once the record is loaded.
int CommandSet(const std::vector<std::string>& args) {
    std::string path, asKind;
    std::vector<std::string> assignments;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--as" && i + 1 < args.size()) asKind = args[++i];
        else if (path.empty()) path = args[i];
        else assignments.push_back(args[i]);
    }
    if (path.empty() || assignments.empty()) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    std::string content;
    RecordKind kind;
    int exitCode = 0;
    if (!LoadRecord(path, asKind, content, kind, exitCode)) return exitCode;
    // All or nothing: the file is written only when every assignment holds.
    uint8_t* record = reinterpret_cast<uint8_t*>(content.data());
    bool refused = false;
    // Goes on after a refusal so that one run reports every bad value. Assignments work in order
    // on the same buffer, so a later one finds the changes of those before it.
    for (const std::string& a : assignments) {
        std::string error = ApplyAssignment(kind, record, a);
        if (!error.empty()) {
            std::fprintf(stderr, "tqnode: %s\n", error.c_str());
            refused = true;
        }
    }
    // Assignments that held have already changed the buffer, but only in memory; returning before
    // the write is what leaves the file as it was.
    if (refused) {
        std::fprintf(stderr, "tqnode: %s left unchanged\n", path.c_str());
        return kExitUsage;
    }
    // Writes all of `content`, not just the record, so bytes after the record's end are carried
    // over unchanged.
    if (!WriteFileAtomically(path, content.data(), content.size())) {
        std::fprintf(stderr, "tqnode: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return kExitFailure;
    }
    return 0;
}

// The count is tested first, so args[0] is read only when it exists.
int CommandFields(const std::vector<std::string>& args) {
    RecordKind kind;
    if (args.size() != 1 || !ParseKind(args[0], kind)) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    for (const Field& f : FieldsOf(kind)) std::printf("%s\n", f.name.c_str());
    return 0;
}

}  // namespace
}  // namespace tqnode

int main(int argc, char** argv) {
    using namespace tqnode;
    if (argc < 2) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    std::string command = argv[1];
    // With argc at 2 this range is empty, and the command gets no arguments; the argc check above
    // is what makes argv + 2 a valid start.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "init") return CommandInit(args);
    if (command == "show") return CommandShow(args);
    if (command == "set") return CommandSet(args);
    if (command == "fields") return CommandFields(args);
    if (command == "user") return CommandUser(args);
    if (command == "serve") return CommandServe(args);
    if (command == "door32") return CommandDoor32(args);
    // Usage that was asked for goes to stdout with exit code 0; usage after a mistake goes to
    // stderr with a failing code.
    if (command == "--help" || command == "-h" || command == "help") {
        PrintUsage(stdout);
        return 0;
    }
    std::fprintf(stderr, "tqnode: unknown command \"%s\"\n", command.c_str());
    PrintUsage(stderr);
    return kExitUsage;
}
