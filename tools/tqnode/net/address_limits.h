// What the server allows one address before login: how fast it may try
// passwords once it has got some wrong (how many of its connections may wait
// at the prompts is admission.h's). Pure bookkeeping on a clock the caller
// gives, so the rules are tested without waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tqnode {

using LimitClock = std::chrono::steady_clock;

// The part of a numeric address a limit counts by: an IPv4 address whole
// (also when written as an IPv4-mapped IPv6 address), an IPv6 address by its
// first 64 bits (one site's network: its hosts pick the rest at will).
std::string AddressKey(const std::string& numericHost);

// Failed logins from one address in a row: the first few are answered at
// once; after that each attempt from the address waits for the one before
// it by a delay that doubles with every further failure, up to a ceiling.
// A good login from the address ends the row when every failure in it was
// for the account that got in (its own mistakes); one of its own account is
// no way for a caller to wipe out its guesses at others'. An address quiet
// for long enough is forgotten. The table keeps at most `maxAddresses`
// addresses and forgets the quietest first.
class FailureThrottle {
public:
    struct Rules {
        int freeFailures = 3;
        std::chrono::milliseconds firstDelay = std::chrono::seconds(1);
        std::chrono::milliseconds maxDelay = std::chrono::seconds(60);
        std::chrono::milliseconds forgetAfter = std::chrono::minutes(15);
        size_t maxAddresses = 4096;
    };
    FailureThrottle() : FailureThrottle(Rules{}) {}
    explicit FailureThrottle(Rules rules) : rules_(rules) {}

    // When an attempt from `key` made at `now` may be answered; later
    // attempts from the address queue up behind it.
    LimitClock::time_point Reserve(const std::string& key, LimitClock::time_point now);

    // A wrong password for `account` (none: a name no user has).
    void Failed(const std::string& key, LimitClock::time_point now, std::optional<int64_t> account = std::nullopt);
    void Succeeded(const std::string& key, int64_t account);

    int FailuresInARow(const std::string& key) const;
    size_t Addresses() const { return entries_.size(); }

private:
    struct Entry {
        int failures = 0;
        std::optional<int64_t> account;  // the one account all failures were for...
        bool mixed = false;              // ...unless they were not
        LimitClock::time_point nextAllowed{};
        LimitClock::time_point lastSeen{};
    };
    std::chrono::milliseconds DelayAfter(int failures) const;
    void Forget(LimitClock::time_point now);

    Rules rules_;
    std::map<std::string, Entry> entries_;
};

}  // namespace tqnode
