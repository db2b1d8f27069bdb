// The BBS's session log (sessions.log in the BBS directory): one line per
// call, also printed on standard output as the call ends, appended with one
// write so that the lines never mix, and rotated by size so that years of
// calls take a bounded room (at 1 MiB it moves to sessions.log.1, up to .9,
// the oldest dropped). It names the user and how the login went, never what
// was typed for a password.
//
// A call that ended before any name was tried (no node, login=none: it
// connected and hung up, typed nothing, or was turned out to make room) gets
// no line of its own: such calls are counted, and one line a minute at most
// sums them up, so that a flood of connections costs the disk a line a
// minute, not one a connection.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "tools/tqnode/base/bounded_log.h"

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

// A log that has reached kSessionLogRotateAt bytes is moved aside before
// the next line, as the node logs are: sessions.log.1 is the one before, up
// to sessions.log.9; the oldest goes.
constexpr long kSessionLogRotateAt = 1 << 20;
constexpr int kSessionLogsKept = 10;
BoundedLog::Limits SessionLogLimits(long rotateAt = kSessionLogRotateAt);

// Appends `line` (a SessionLogLine) to the BBS's sessions.log at once
// (BoundedLog), for writers other than the server.
void AppendSessionLog(const std::string& bbsDir, const std::string& line, long rotateAt = kSessionLogRotateAt);

// The BBS's sessions.log, and its move aside once it has reached `rotateAt`
// bytes (what AppendSessionLog does before each line; the server's own
// lines go through log_appends.h, which may have to keep them waiting).
std::string SessionLogPath(const std::string& bbsDir);
void RotateSessionLogWhenFull(const std::string& bbsDir, long rotateAt = kSessionLogRotateAt);

// What the server's calls make of sessions.log: it decides which line each
// call gets, and when the summary of those that get none is due, and writes
// nothing itself (the server's disk thread does, log_appends.h).
class SessionLog {
public:
    // The call's line, or, for a call in which no name was tried, none: it
    // is one more for the next summary. `address` is what the limits count
    // the caller by (AddressKey).
    std::optional<std::string> Record(const SessionLogEntry& entry, const std::string& address);

    // The summary of the calls counted, once a minute has passed since the
    // first of them (at once with `force`); none while none is due:
    //   calls=2614 user="" start=... end=... ended=hung-up-at-login:2600,login-timeout:14 login=none
    //   addresses=4 busiest=127.0.0.1 busiestCalls=1200
    std::optional<std::string> Summarise(time_t now, bool force);

    // When the summary is due (as time() tells); none while no call is counted.
    std::optional<time_t> SummaryDue() const;

private:
    uint64_t calls_ = 0;
    time_t firstStart_ = 0, lastEnd_ = 0;
    std::map<std::string, uint64_t> byEnding_;
    std::map<std::string, uint64_t> byAddress_;  // at most kMaxAddresses of them
    bool moreAddresses_ = false;
};

}  // namespace tqnode
