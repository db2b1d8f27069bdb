// Addresses and networks, IPv4 and IPv6, as the sysop writes them: the
// trusted proxies (--trusted-proxy), the address filter file in the BBS
// directory (addresses refused before any prompt, read again when it
// changes) and the temporary bans after many wrong logins. Pure bookkeeping
// on numeric addresses and a clock the caller gives, apart from the file.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/tqnode/net/address_limits.h"

namespace tqnode {

// An address as 16 bytes: IPv6 as it is, IPv4 as its IPv4-mapped form
// (::ffff:a.b.c.d), so that both ways of writing one address match.
using AddressBytes = std::array<uint8_t, 16>;

// A numeric host ("192.0.2.7", "2001:db8::1", "::ffff:192.0.2.7"); false
// when it is none.
bool ParseAddress(const std::string& numericHost, AddressBytes& address);

// An address and how many of its leading bits count.
struct AddressNetwork {
    AddressBytes bytes{};
    int bits = 128;  // of the 16-byte form: an IPv4 /24 is 96 + 24

    bool Contains(const AddressBytes& address) const;
};

// "ADDR" or "ADDR/BITS" (BITS up to 32 for IPv4, 128 for IPv6). False with
// why when it is neither ("not a numeric IPv4 or IPv6 address"); bits set
// below the prefix are refused, as a typing error ("192.0.2.7/24" is not a
// network).
bool ParseNetwork(const std::string& text, AddressNetwork& network, std::string& problem);

class AddressSet {
public:
    void Add(const AddressNetwork& network) { networks_.push_back(network); }
    bool Contains(const std::string& numericHost) const;
    bool Contains(const AddressBytes& address) const;
    bool Empty() const { return networks_.empty(); }
    size_t Size() const { return networks_.size(); }

private:
    std::vector<AddressNetwork> networks_;
};

// The sysop's file of addresses and networks that are refused before any
// prompt: one a line, `#` begins a comment, blank lines are nothing. Looked
// at again at most once a second, read again when it has changed (or come
// or gone); a line it cannot read is named and left out, the rest holds.
class AddressFilterFile {
public:
    explicit AddressFilterFile(std::string path = {}) : path_(std::move(path)) {}

    // Reads the file again if it changed. Messages for the sysop about the
    // file (its lines refused, how many networks it now holds) are appended
    // to `report`, one a line, only when it was read.
    void Refresh(LimitClock::time_point now, std::string& report);
    bool Refuses(const std::string& numericHost) const { return set_.Contains(numericHost); }
    size_t Networks() const { return set_.Size(); }

    // Reads `text` as the file's contents (what Refresh does once it has it).
    static AddressSet ReadLines(const std::string& text, const std::string& path, std::string& report);

private:
    struct Seen {
        bool exists = false;
        ino_t inode = 0;
        off_t size = 0;
        int64_t modifiedNs = 0;
        bool operator==(const Seen&) const = default;
    };

    std::string path_;
    AddressSet set_;
    Seen seen_;
    bool looked_ = false;
    LimitClock::time_point lastLook_{};
};

// Bans for a while: an address (AddressKey) with `after` wrong logins, none
// of them more than `window` after the one before, is refused for
// `duration`. The count starts again after a ban, and after a quiet window.
// The table keeps at most `maxAddresses` addresses, forgetting the quietest
// first (bans in force are kept before counts).
class TemporaryBans {
public:
    struct Rules {
        int after = 10;  // 0: no bans
        std::chrono::seconds window = std::chrono::minutes(10);
        std::chrono::seconds duration = std::chrono::hours(1);
        size_t maxAddresses = 4096;
    };
    TemporaryBans() : TemporaryBans(Rules{}) {}
    explicit TemporaryBans(Rules rules) : rules_(rules) {}

    // A wrong login from `key`; true when this one starts a ban.
    bool Failed(const std::string& key, LimitClock::time_point now);
    bool Banned(const std::string& key, LimitClock::time_point now) const;
    const Rules& GetRules() const { return rules_; }

private:
    struct Entry {
        int failures = 0;
        LimitClock::time_point last{};
        LimitClock::time_point bannedUntil{};
    };
    void Forget(LimitClock::time_point now);

    Rules rules_;
    std::map<std::string, Entry> entries_;
};

}  // namespace tqnode
