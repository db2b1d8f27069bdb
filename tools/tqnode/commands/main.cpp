// tqnode: the sysop's tool on the BBS side of the door. Each command is one
// entry of the table below; `tqnode COMMAND --help` tells its options.
//
// Exit code 0 on success, 1 when a file cannot be read or written, 2 for a
// wrong command line or a refused value.
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "tools/tqnode/commands/command_line.h"
#include "tools/tqnode/commands/commands.h"

namespace tqnode {
namespace {

// The help listing and the dispatch in main both read this one table, so an entry added here is
// listed and can be run with no other change in this file.
const Subcommand kCommands[] = {
    {"init", "write a demo BBS (a node configuration and a drop file)", CommandInit},
    {"show", "decode a drop file or node configuration", CommandShow},
    {"set", "change fields of a drop file or node configuration", CommandSet},
    {"fields", "list the fields of a record: their values and what the door does with them", CommandFields},
    {"user", "the user base: add, passwd, set, show, list, delete, rename", CommandUser},
    {"serve", "answer telnet callers, each on a node of its own", CommandServe},
    {"door", "run the door for a caller of another BBS (DOOR32.SYS, DOOR.SYS, DORINFOx.DEF, CHAIN.TXT)", CommandDoor},
    {"door32", "the same as door (its first name)", CommandDoor32},
    {"nodes", "list the nodes in use", CommandNodes},
    {"console", "attach this terminal to a running node as its sysop's console", CommandConsole},
    {"backup", "copy the user base, also while the BBS runs", CommandBackup},
    {"restore", "put a copy of the user base back", CommandRestore},
};

// The caller picks the stream: stdout when help was asked for, stderr when the command line was
// wrong, so a script that reads stdout gets no usage text by mistake.
void PrintOverview(FILE* to) {
    std::fputs("usage: tqnode COMMAND [arguments and options]\n\n"
               "The sysop's tool on the BBS side of the tqstats door.\n\ncommands:\n",
               to);
    ListSubcommands(to, kCommands, std::size(kCommands));
    std::fputs("\n`tqnode COMMAND --help` lists a command's arguments and options with their defaults;\n"
               "`tqnode --version` tells the version.\n"
               "Exit codes: 0 success, 1 a file or the database could not be used, 2 a wrong command line.\n",
               to);
}

}  // namespace
}  // namespace tqnode

int main(int argc, char** argv) {
    using namespace tqnode;
    // This must come before args is built: with no command, argv + 2 would lie beyond argv + argc
    // and the range would be invalid.
    if (argc < 2) {
        PrintOverview(stderr);
        return kExitUsage;
    }
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h") {
        PrintOverview(stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("tqnode %s\n", kVersion);
        return 0;
    }
    // "tqnode help show" becomes "tqnode show --help": command turns into "show" and args into the
    // one word --help. Further words after the command name are dropped.
    if (command == "help") {
        if (args.empty()) {
            PrintOverview(stdout);
            return 0;
        }
        // The name is copied out before args is replaced on the next line; the other way round it
        // would be lost.
        command = args[0];
        args = {"--help"};
    }
    // The command's return value is the exit code of the program. An unknown name falls through to
    // the message below, also one that came by way of help.
    if (const Subcommand* c = FindSubcommand(command, kCommands, std::size(kCommands))) return c->run(args);
    std::fprintf(stderr, "tqnode: there is no command \"%s\"\n\n", command.c_str());
    PrintOverview(stderr);
    return kExitUsage;
}
