// tqnode init DIR: a demo BBS (demo_bbs.h) in a directory.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/tqnode/commands/command_line.h"
#include "tools/tqnode/commands/commands.h"
#include "tools/tqnode/commands/demo_bbs.h"

namespace tqnode {

// The settings text handed to InitDemoBbs comes from ServeSettingsTemplate, which reads serve's
// own option declarations, so a new serve.conf names the same options that serve accepts.
int CommandInit(const std::vector<std::string>& args) {
    std::string dir;
    int node = 1;
    bool force = false;
    std::string driveRoot = "/";
    CommandLine line("init", "Writes a demo BBS into DIR: the node configuration CONFIG.N and a drop file TQDOOR.N\n"
                             "for a sample caller; serve's settings (serve.conf) and a welcome text (welcome.txt)\n"
                             "when DIR has none. DIR is made when missing, its parent must exist.");
    line.Argument("DIR", dir, "the BBS directory").Required();
    line.Number("--node", "N", 1, 255, node, "the node the two files are for");
    line.Text("--drive-c", "ROOT", driveRoot, "the Linux directory the door's drive C: stands for");
    line.Switch("--force", force, "write over CONFIG.N and TQDOOR.N when DIR already has them");
    // Parse hands back an exit code when the command is to end at once. The bound variables count
    // as the sysop's values only past this line, which is why InitOptions is filled after it.
    if (auto exit = line.Parse(args)) return *exit;
    std::string howToRun, error;
    InitOptions options;
    options.node = node;
    options.driveRoot = driveRoot;
    options.force = force;
    options.serveSettings = ServeSettingsTemplate();
    if (!InitDemoBbs(dir, options, howToRun, error)) {
        std::fprintf(stderr, "tqnode init: %s\n", error.c_str());
        return kExitFailure;
    }
    // Written with fputs, not as a printf format, so a percent sign in the text or in DIR stays as
    // it is.
    std::fputs(howToRun.c_str(), stdout);
    return 0;
}

}  // namespace tqnode
