/*
 * Turns a failed login into one line of text and appends it to a size-bounded log. FailedLoginLine
 * escapes the name so that it cannot close its own quotes or begin a new line, and Write hands the
 * result to the log that SetPath set up.
 */
#include "tools/tqnode/server/failed_logins.h"

#include <cstdio>

#include "tools/tqnode/base/log_text.h"

namespace tqnode {

std::string PrintableName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            // Room for four characters and the ending null: a newline byte becomes \x0a.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::string FailedLoginLine(const FailedLogin& f) {
    return LocalTime(f.when, kLogTimeFormat) + " failed-login address=" + f.address + " name=\"" +
           PrintableName(f.name) + "\" why=" + f.why + " via=" + f.via + "\n";
}

void FailedLoginLog::SetPath(std::string path) {
    path_ = std::move(path);
    BoundedLog::Limits limits;
    limits.maxBytes = kMostBytes;
    limits.keep = kKeep - 1;
    limits.mode = 0600;
    file_ = path_.empty() ? nullptr : std::make_unique<BoundedLog>(path_, limits);
}

bool FailedLoginLog::Write(const FailedLogin& failure, std::string& error) {
    // With an empty path no log is kept, and that counts as success.
    if (!file_) return true;
    if (file_->Append(FailedLoginLine(failure))) return true;
    error = "cannot write " + path_ + ": " + file_->LastProblem();
    return false;
}

}  // namespace tqnode
