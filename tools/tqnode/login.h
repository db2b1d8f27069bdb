// Logging a caller in: the name typed at "Name: " (echoed as typed, with
// backspace, in a user name's room) and the look-up in the user base that
// admits the caller, as a known user or as the guest.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "tools/tqnode/user_base.h"

namespace tqnode {

constexpr size_t kMaxNameTyped = 30;  // a user name's room in the drop file

// The line the caller types a name on.
class NameEntry {
public:
    // Takes typed bytes (CP437); the echo for the caller is appended to
    // `echo`. True once Enter has been typed: the name is complete and the
    // rest of `typed` is not taken.
    bool Feed(const std::string& typed, std::string& echo);

    const std::string& Typed() const { return typed_; }

private:
    std::string typed_;  // CP437
};

struct LoginResult {
    std::optional<User> user;  // empty: the user base could not be used (`error` says why)
    std::string said;          // CP437 words for the caller: who they come in as
    std::string refusal;       // the session log's "ended" when the call ends here; empty: admitted
    std::string farewell;      // CP437 words for a refused caller
    std::string error;
    int32_t timeLeftSecs = 0;
};

// Logs in the name typed (CP437): the user of that name, else the guest.
// A caller with no time left today is refused.
LoginResult LogInCaller(UserBase& users, const std::string& typedCp437, time_t now);

}  // namespace tqnode
