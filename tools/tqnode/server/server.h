// tqnode serve's server: one process, one poll loop, every caller's
// connection and every door's line. The pieces of a call live beside it:
// listener (the listening socket), caller_connection / telnet_caller (the
// caller's wire), address_limits (connections at login per address, the
// slow-down after failed logins), login (the dialogue at the prompts),
// password_workers (password checks off the loop), user_base_workers (the
// user base off the loop), background_jobs (the disk off the loop: node
// files and logs), node_table (the nodes
// held, through their locks), door_bridge (the door and its line),
// session_log (sessions.log), web_front / web_caller (browsers, with --web).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tqnode/nodes/door_bridge.h"
#include "tools/tqnode/accounts/login.h"
#include "tools/tqnode/nodes/node_table.h"
#include "tools/tqnode/callers/terminal_profile.h"
#include "tools/tqnode/net/address_filter.h"

namespace tqnode {

struct ServeOptions {
    std::string listen;  // ADDR:PORT
    std::string bbs;     // the BBS directory as given
    int nodes = kMaxNodes;
    TerminalSetting terminal;  // --terminal, --charset
    int loginTimeoutSecs = 60;
    LoginPolicy login;
    int maxLogins = 64;            // connections not yet logged in, in all (telnet, SSH and browsers each)
    int maxLoginsPerAddress = 4;   // and from one address (an IPv6 /64)
    int firstKeyTimeoutSecs = 10;  // a caller who has typed nothing for this long is hung up
    int maxDoorsPerAddress = 8;        // callers from one address on nodes at once
    int maxGuestDoorsPerAddress = 2;   // and of them as the guest
    int stallTimeoutSecs = 60;     // a caller whose output has not moved for this long is hung up
    int nodesPerUser = 1;          // nodes one user (not the guest) may be on at once
    int newUsersPerAddress = 3;    // --new-users: accounts callers of one address may make a day
    int maxUsers = 100000;         // --new-users: no new account once the user base holds this many
    std::string web;      // --web ADDR:PORT: the page for browsers; empty: none
    std::string webRoot;  // --web-root DIR: where the page's files are; empty: the default
    std::string webTlsCert, webTlsKey;    // --web-tls-cert, --web-tls-key: HTTPS and WSS only
    std::vector<std::string> webOrigins;  // --web-origin: origins besides the page's own that may open the WebSocket
    std::string ssh;                      // --ssh ADDR:PORT: SSH callers; empty: none
    std::string sshPromptUser = "new";    // --ssh-prompt-user: the SSH user name that gets the name prompt
    AddressSet trustedProxies;            // --trusted-proxy: who may tell a caller's address
    int banAfter = 10;                    // --ban-after: wrong logins from one address before a ban (0: none)
    int banWindowSecs = 600;              // --ban-window: ...none of them longer than this after the one before
    int banTimeSecs = 3600;               // --ban-time: how long the ban holds
    std::string bbsName;                       // --bbs-name: in the greeting and the farewell; empty: none
    std::string welcomeFile = "welcome.txt";   // shown before the name prompt when it exists
    std::string goodbyeFile = "goodbye.txt";   // shown after the door, before the hang-up
    int keyWaitSecs = 20;  // the words before the door wait this long for a key; 0: not at all
    DoorSettings door;   // bbsDir is filled in from `bbs`
};

// Serves until SIGTERM, SIGINT or SIGHUP; the program's exit code.
int RunServer(ServeOptions options);

}  // namespace tqnode
