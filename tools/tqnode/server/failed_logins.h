// The log of failed logins (failed-logins.log in the BBS directory), for
// the sysop and for fail2ban: one line a wrong login, in a format that
// stays as it is (docs/tqnode.md; packaging/fail2ban/ reads it):
//
//   2024-05-01T10:00:01+0200 failed-login address=192.0.2.7 name="ada" why=wrong-password via=ssh
//
// The address comes right after the time, before anything the caller
// chose, and the name is made printable (\" \\ and \xNN for every byte
// outside printable ASCII), so that no name can make a line say another
// address. The file is the server user's alone (mode 0600): a name typed at
// the prompt may be a password typed there by mistake. Past kMostBytes it is
// moved aside (failed-logins.log.1 ... .4) and begun again, as a BoundedLog
// (never through a symlink; what was dropped, or lost, is told).
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "tools/tqnode/base/bounded_log.h"

namespace tqnode {

struct FailedLogin {
    time_t when = 0;
    std::string address;  // the caller's numeric address (behind a trusted proxy, the one it told)
    std::string name;     // as typed or sent (UTF-8 or any bytes)
    std::string why;      // wrong-password, unknown-name, no-password, key-refused
    std::string via;      // telnet, ssh, web
};

std::string FailedLoginLine(const FailedLogin& failure);
std::string PrintableName(const std::string& name);

class FailedLoginLog {
public:
    static constexpr long kMostBytes = 4L << 20;
    static constexpr int kKeep = 5;

    void SetPath(std::string path);
    const std::string& Path() const { return path_; }
    // Appends the line with one write; false with why when it cannot.
    bool Write(const FailedLogin& failure, std::string& error);

private:
    std::string path_;
    std::unique_ptr<BoundedLog> file_;
};

}  // namespace tqnode
