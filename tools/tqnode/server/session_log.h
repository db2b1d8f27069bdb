// The BBS's session log (sessions.log in the BBS directory): one line per
// caller that got as far as the name prompt, appended with one write so
// that the lines of several servers never mix. It names the user and how
// the login went, never what was typed for a password.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tqnode {

struct SessionLogEntry {
    int node = 0;        // 0: none was held
    std::string user;    // UTF-8: the account logged in or tried; empty for none
    time_t start = 0;    // the door's start, or the connection's when no door ran
    time_t end = 0;
    std::string ended;   // how the call ended: normal, carrier-lost, login-timeout...
    std::string login = "none";  // password, guest, new-user, wrong-password, unknown-name, no-password, none
    uint64_t bytesIn = 0, bytesOut = 0;
    std::string peer;    // ADDR:PORT
    std::string record;  // the call's record not stored as it ended: unsaved, account-gone; empty: stored, or none
};

// The entry as one line, newline included:
//   node=2 user="Ada" start=... end=... ended=normal login=password in=12 out=5179 peer=127.0.0.1:40112
// with " record=..." at the end when the record was not stored.
std::string SessionLogLine(const SessionLogEntry& entry);

// The BBS's sessions.log.
std::string SessionLogPath(const std::string& bbsDir);

}  // namespace tqnode
