// The BBS's session log (sessions.log in the BBS directory): one line per
// caller that got as far as the name prompt, appended with one write so
// that the lines never mix, and rotated by size so that years of calls take
// a bounded room. It names the user and how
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
};

// The entry as one line, newline included:
//   node=2 user="Ada" start=... end=... ended=normal login=password in=12 out=5179 peer=127.0.0.1:40112
std::string SessionLogLine(const SessionLogEntry& entry);

// Appends `line` (a SessionLogLine) to the BBS's sessions.log. A log that
// has reached `rotateAt` bytes is moved aside first, as the node logs are:
// sessions.log.1 is the one before, up to sessions.log.9; the oldest goes.
constexpr long kSessionLogRotateAt = 1 << 20;
constexpr int kSessionLogsKept = 10;
void AppendSessionLog(const std::string& bbsDir, const std::string& line, long rotateAt = kSessionLogRotateAt);

}  // namespace tqnode
