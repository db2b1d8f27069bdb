// An account as login sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tqnode {

// The guest account's name in the user base.
constexpr const char* kGuestName = "Guest";

// An account as login sees it: named by its id and its name together, so
// that an account deleted meanwhile (and another made after it) is never
// taken for it. The password hash is only ever handed to the check; it is
// never shown or logged.
struct Account {
    int64_t id = 0;
    std::string name;  // as the user base has it (UTF-8)
    bool guest = false;
    std::optional<std::string> passwordHash;  // none: the sysop has not set one yet
};

}  // namespace tqnode
