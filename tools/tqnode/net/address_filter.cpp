/*
 * Decides which addresses are refused, by a list of networks in a file and by counting failures.
 * Both address families are held as 16 bytes, IPv4 in its mapped form, so one prefix comparison
 * serves them all. AddressFilterFile looks at its file again as time passes and swaps in a new
 * AddressSet when the file has changed. TemporaryBans is separate: it counts failures by key and
 * bans a key for a while. Time comes in as an argument throughout.
 */
#include "tools/tqnode/net/address_filter.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tqnode {
namespace {

constexpr auto kLookEvery = std::chrono::seconds(1);
constexpr int kMappedPrefixBits = 96;  // ::ffff:0:0/96 holds the IPv4 addresses

bool IsMapped(const AddressBytes& a) {
    for (int i = 0; i < 10; ++i)
        if (a[i] != 0) return false;
    return a[10] == 0xff && a[11] == 0xff;
}

std::string Trimmed(const std::string& text) {
    size_t from = text.find_first_not_of(" \t\r");
    if (from == std::string::npos) return {};
    size_t to = text.find_last_not_of(" \t\r");
    return text.substr(from, to - from + 1);
}

}  // namespace

bool ParseAddress(const std::string& numericHost, AddressBytes& address) {
    address = {};
    in_addr v4{};
    if (inet_pton(AF_INET, numericHost.c_str(), &v4) == 1) {
        address[10] = address[11] = 0xff;
        std::memcpy(&address[12], &v4, 4);
        return true;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, numericHost.c_str(), &v6) == 1) {
        std::memcpy(address.data(), &v6, 16);
        return true;
    }
    return false;
}

bool AddressNetwork::Contains(const AddressBytes& address) const {
    // Compares whole bytes first, then the leftover bits under a mask. For 116 bits that is 14
    // bytes and 4 bits, with mask 0xf0.
    int whole = bits / 8, rest = bits % 8;
    if (!std::equal(bytes.begin(), bytes.begin() + whole, address.begin())) return false;
    // Also keeps bytes[16], one past the end, from being read when bits is 128.
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (bytes[whole] & mask) == (address[whole] & mask);
}

bool ParseNetwork(const std::string& text, AddressNetwork& network, std::string& problem) {
    std::string host = text;
    int bits = -1;
    if (size_t slash = text.find('/'); slash != std::string::npos) {
        host = text.substr(0, slash);
        std::string count = text.substr(slash + 1);
        // The limit of three digits keeps std::stoi from throwing on a number too large for an
        // int.
        if (count.empty() || count.size() > 3 || count.find_first_not_of("0123456789") != std::string::npos) {
            problem = "no number of bits after the /";
            return false;
        }
        bits = std::stoi(count);
    }
    if (!ParseAddress(host, network.bytes)) {
        problem = "not a numeric IPv4 or IPv6 address";
        return false;
    }
    bool v4 = host.find(':') == std::string::npos;
    int most = v4 ? 32 : 128;
    if (bits > most) {
        problem = std::string("an ") + (v4 ? "IPv4" : "IPv6") + " network has at most " + std::to_string(most) + " bits";
        return false;
    }
    network.bits = bits < 0 ? 128 : v4 ? kMappedPrefixBits + bits : bits;
    // Bits below the prefix set: a typing error, not a network.
    for (int bit = network.bits; bit < 128; ++bit)
        if (network.bytes[bit / 8] & (0x80 >> (bit % 8))) {
            problem = "bits are set past the /" + std::to_string(bits) + " (a host, not a network)";
            return false;
        }
    return true;
}

bool AddressSet::Contains(const std::string& numericHost) const {
    AddressBytes address;
    return ParseAddress(numericHost, address) && Contains(address);
}

bool AddressSet::Contains(const AddressBytes& address) const {
    // An IPv6 network never takes in IPv4 addresses by accident (::/0 is
    // every IPv6 address, not every address).
    bool mapped = IsMapped(address);
    for (const AddressNetwork& n : networks_) {
        // A network counts as IPv4 only when its prefix covers the whole mapped part; address and
        // network must then be of the same family.
        if (mapped != (IsMapped(n.bytes) && n.bits >= kMappedPrefixBits)) continue;
        if (n.Contains(address)) return true;
    }
    return false;
}

AddressSet AddressFilterFile::ReadLines(const std::string& text, const std::string& path, std::string& report) {
    AddressSet set;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        // Counts blank and comment lines too, so the number reported is the one an editor shows.
        ++number;
        if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        line = Trimmed(line);
        if (line.empty()) continue;
        AddressNetwork network;
        std::string problem;
        if (ParseNetwork(line, network, problem)) set.Add(network);
        else report += path + ":" + std::to_string(number) + ": \"" + line + "\": " + problem + "; the line is left out\n";
    }
    return set;
}

void AddressFilterFile::Refresh(LimitClock::time_point now, std::string& report) {
    // Looks at the file at most once a second, however often it is called; the first call goes
    // through at once.
    if (path_.empty() || (looked_ && now - lastLook_ < kLookEvery)) return;
    lastLook_ = now;
    struct stat st {};
    Seen seen;
    if (stat(path_.c_str(), &st) == 0) {
        seen.exists = true;
        seen.inode = st.st_ino;
        seen.size = st.st_size;
        seen.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    // Same file details as at the last look: the set in memory still stands and nothing is read or
    // reported.
    if (looked_ && seen == seen_) return;
    bool first = !looked_;
    looked_ = true;
    seen_ = seen;
    if (!seen.exists) {
        // A file missing from the start, or one that listed nothing, goes without a report, since
        // no refusal ends with it.
        if (!first && set_.Size() > 0) report += path_ + " is gone: no address is refused by it now\n";
        set_ = {};
        return;
    }
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        // Kept as it was: a file being replaced may be unreadable a moment.
        report += path_ + " cannot be read (" + std::strerror(errno) + "); the networks read before still hold\n";
        return;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    set_ = ReadLines(contents.str(), path_, report);
    report += path_ + (first ? " read: " : " read again: ") + std::to_string(set_.Size()) +
              (set_.Size() == 1 ? " address or network refused\n" : " addresses and networks refused\n");
}

// True only for the failure that starts a ban. With `after` at 3, the first two return false, the
// third sets bannedUntil and returns true, and the count starts again from 0.
bool TemporaryBans::Failed(const std::string& key, LimitClock::time_point now) {
    if (rules_.after <= 0) return false;
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        Forget(now);  // room for a new address; one counted already keeps its count
        it = entries_.emplace(key, Entry{}).first;
    }
    Entry& e = it->second;
    if (now < e.bannedUntil) return false;  // counted already: it is refused
    // The window runs from the latest failure, not the first, so failures that keep coming within
    // it add up however long the series lasts.
    if (e.failures > 0 && now - e.last > rules_.window) e.failures = 0;
    e.last = now;
    if (++e.failures < rules_.after) return false;
    e.failures = 0;
    e.bannedUntil = now + rules_.duration;
    return true;
}

bool TemporaryBans::Banned(const std::string& key, LimitClock::time_point now) const {
    auto it = entries_.find(key);
    return it != entries_.end() && now < it->second.bannedUntil;
}

void TemporaryBans::Forget(LimitClock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // An entry goes only when its ban has run out and its last failure is older than the
        // window; until then it still affects what Failed answers.
        bool over = now >= it->second.bannedUntil && now - it->second.last > rules_.window;
        it = over ? entries_.erase(it) : std::next(it);
    }
    // Stops one below the limit, which leaves a place for the entry Failed adds next.
    while (entries_.size() >= rules_.maxAddresses) {
        // The quietest count first; bans in force only when nothing else is left.
        auto quietest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            bool banned = now < it->second.bannedUntil;
            if (quietest == entries_.end()) quietest = it;
            bool quietestBanned = now < quietest->second.bannedUntil;
            // false sorts before true, so an entry without a ban goes before a banned one; between
            // two alike, the one whose last failure is older goes.
            if (banned < quietestBanned || (banned == quietestBanned && it->second.last < quietest->second.last))
                quietest = it;
        }
        entries_.erase(quietest);
    }
}

}  // namespace tqnode
