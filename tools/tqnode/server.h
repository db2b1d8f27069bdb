// tqnode serve's server: one process, one poll loop, every caller's
// connection and every door's line. The pieces of a call live beside it:
// listener (the listening socket), caller_connection / telnet_caller (the
// caller's wire), login (the name typed and the user base look-up),
// node_table (which nodes are held), door_bridge (the door and its line),
// session_log (sessions.log).
#pragma once

#include <string>

#include "tools/tqnode/door_bridge.h"
#include "tools/tqnode/node_table.h"
#include "tools/tqnode/terminal_profile.h"

namespace tqnode {

struct ServeOptions {
    std::string listen;  // ADDR:PORT
    std::string bbs;     // the BBS directory as given
    int nodes = kMaxNodes;
    TerminalSetting terminal;  // --terminal, --charset
    int loginTimeoutSecs = 60;
    DoorSettings door;   // bbsDir is filled in from `bbs`
};

// Serves until SIGTERM or SIGINT; the program's exit code.
int RunServer(ServeOptions options);

}  // namespace tqnode
