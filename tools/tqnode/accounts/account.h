// An account as login sees it, and where login looks accounts up (the user
// base).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tqnode {

// An account as login sees it. The password hash is only ever handed to the
// check; it is never shown or logged.
struct Account {
    int64_t id = 0;
    std::string name;  // as the user base has it (UTF-8)
    bool guest = false;
    std::optional<std::string> passwordHash;  // none: the sysop has not set one yet
};

class AccountLookup {
public:
    virtual ~AccountLookup() = default;
    // The account a typed name (UTF-8) names; none, with `error` empty, when
    // there is no such user. `error` set: the user base cannot be used.
    virtual std::optional<Account> FindAccount(const std::string& typedName, std::string& error) = 0;
};

}  // namespace tqnode
