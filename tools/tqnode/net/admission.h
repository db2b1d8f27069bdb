// Places for connections that have yet to prove themselves: callers at the
// login prompts (the telnet callers and the browsers each have a pool of
// their own) and browsers whose HTTP request is not yet whole. The places
// are bounded in all and per address (AddressKey). When every place is
// taken, a newcomer takes the place of the member that has been silent the
// longest: one that has never typed goes before one that has, and one that
// typed in the last moment (Rules::quiet) is never pushed out. The address
// that lost the place is held back for a while: it may still take a free
// place, but not make room for itself. So a crowd of silent connections
// that comes back each time one is cut loses its places to whoever acts,
// one by one, instead of pushing each other (and the callers who act) out
// in turn. Pure bookkeeping on a clock the caller gives.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

namespace tqnode {

class AdmissionPool {
public:
    using Clock = std::chrono::steady_clock;
    struct Rules {
        size_t total = 64;
        size_t perAddress = 4;
        // A member that acted this recently keeps its place.
        std::chrono::milliseconds quiet = std::chrono::seconds(10);
        // How long an address that lost a place may not make room for itself.
        std::chrono::milliseconds holdBack = std::chrono::seconds(60);
        size_t maxHeldBack = 4096;  // addresses remembered; the soonest free again are forgotten first
    };
    AdmissionPool() : AdmissionPool(Rules{}) {}
    explicit AdmissionPool(Rules rules) : rules_(rules) {}

    enum class Verdict { Taken, TooManyInAll, TooManyFromAddress };
    struct Admission {
        Verdict verdict = Verdict::Taken;
        // Taken in the place of this member, which is no longer one and is
        // to be closed now.
        std::optional<uint64_t> displaced;
    };
    // A place for the connection `id` from `key`, at `now`.
    Admission Take(uint64_t id, const std::string& key, Clock::time_point now);

    // The member typed (or sent its request): it is no longer silent.
    void Acted(uint64_t id, Clock::time_point now);
    // A pinned member keeps its place whatever comes (a password is being
    // checked for it).
    void Pin(uint64_t id, bool pinned);
    // The member leaves (logged in, gone); nothing for one that is none.
    void Give(uint64_t id);
    // A connection from `key` was closed for its silence: its address is
    // held back as if it had lost its place.
    void HoldBack(const std::string& key, Clock::time_point now);

    bool Holds(uint64_t id) const { return members_.count(id) > 0; }
    size_t InUse() const { return members_.size(); }
    size_t FromAddress(const std::string& key) const;
    bool HeldBack(const std::string& key, Clock::time_point now) const;

private:
    // The order in which members give up their places: never acted first,
    // then the longest silent.
    using Order = std::tuple<bool, Clock::time_point, uint64_t>;
    struct Member {
        std::string key;
        bool acted = false;
        Clock::time_point lastActed;
        bool pinned = false;
        Order Rank(uint64_t id) const { return {acted, lastActed, id}; }
    };
    void Remove(std::unordered_map<uint64_t, Member>::iterator it);

    Rules rules_;
    std::unordered_map<uint64_t, Member> members_;
    std::set<Order> byQuiet_;  // the members that are not pinned
    std::map<std::string, size_t> byAddress_;
    std::map<std::string, Clock::time_point> heldBack_;       // address: until when
    std::multimap<Clock::time_point, std::string> releases_;  // the same, by time
};

}  // namespace tqnode
