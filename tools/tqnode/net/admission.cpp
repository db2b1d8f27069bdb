/*
 * Keeps a bounded set of members and decides who gives way when it is full. Four indexes describe
 * the same state and must change together: members_ by id, byQuiet_ in order of eviction without
 * the pinned, byAddress_ as counts, and the pair heldBack_ and releases_ for addresses that lost a
 * place. Take checks the address's share first, then the total, and may evict one member; Give and
 * eviction both end in Remove.
 */
#include "tools/tqnode/net/admission.h"

namespace tqnode {

size_t AdmissionPool::FromAddress(const std::string& key) const {
    auto it = byAddress_.find(key);
    return it == byAddress_.end() ? 0 : it->second;
}

bool AdmissionPool::HeldBack(const std::string& key, Clock::time_point now) const {
    auto it = heldBack_.find(key);
    return it != heldBack_.end() && now < it->second;
}

AdmissionPool::Admission AdmissionPool::Take(uint64_t id, const std::string& key, Clock::time_point now) {
    Admission admission;
    if (FromAddress(key) >= rules_.perAddress) {
        admission.verdict = Verdict::TooManyFromAddress;
        return admission;
    }
    if (members_.size() >= rules_.total) {
        // Room only in the place of the quietest member, and only for an
        // address that has not just lost one.
        auto quietest = byQuiet_.begin();
        // byQuiet_ is empty when every member is pinned. The quiet period protects only members
        // that have acted: by default one that typed 4 s ago stays, while one that never typed can
        // go at once.
        if (quietest == byQuiet_.end() || HeldBack(key, now) ||
            (std::get<0>(*quietest) && now - std::get<1>(*quietest) < rules_.quiet)) {
            admission.verdict = Verdict::TooManyInAll;
            return admission;
        }
        auto victim = members_.find(std::get<2>(*quietest));
        admission.displaced = victim->first;
        // Before Remove, which destroys the member whose key is read here.
        HoldBack(victim->second.key, now);
        Remove(victim);
    }
    Member& m = members_[id];
    m.key = key;
    m.lastActed = now;
    byQuiet_.insert(m.Rank(id));
    ++byAddress_[key];
    return admission;
}

void AdmissionPool::Acted(uint64_t id, Clock::time_point now) {
    auto it = members_.find(id);
    if (it == members_.end()) return;
    Member& m = it->second;
    // Rank is built from the fields changed below, so the old rank must leave the set while it can
    // still be computed.
    if (!m.pinned) byQuiet_.erase(m.Rank(id));
    m.acted = true;
    m.lastActed = now;
    if (!m.pinned) byQuiet_.insert(m.Rank(id));
}

void AdmissionPool::Pin(uint64_t id, bool pinned) {
    auto it = members_.find(id);
    if (it == members_.end() || it->second.pinned == pinned) return;
    Member& m = it->second;
    m.pinned = pinned;
    if (pinned) byQuiet_.erase(m.Rank(id));
    else byQuiet_.insert(m.Rank(id));
}

void AdmissionPool::Give(uint64_t id) {
    auto it = members_.find(id);
    if (it != members_.end()) Remove(it);
}

void AdmissionPool::Remove(std::unordered_map<uint64_t, Member>::iterator it) {
    if (!it->second.pinned) byQuiet_.erase(it->second.Rank(it->first));
    auto address = byAddress_.find(it->second.key);
    // A count that falls to zero is erased, so the map holds only addresses with members.
    if (address != byAddress_.end() && --address->second == 0) byAddress_.erase(address);
    members_.erase(it);
}

void AdmissionPool::HoldBack(const std::string& key, Clock::time_point now) {
    while (!releases_.empty() && releases_.begin()->first <= now) {
        heldBack_.erase(releases_.begin()->second);
        releases_.erase(releases_.begin());
    }
    auto held = heldBack_.find(key);
    if (held != heldBack_.end()) {
        // Several addresses can share one release time, so the key picks the right one; left
        // behind, the old release would end the new hold early.
        auto [first, last] = releases_.equal_range(held->second);
        for (auto it = first; it != last; ++it)
            if (it->second == key) {
                releases_.erase(it);
                break;
            }
        heldBack_.erase(held);
    } else if (heldBack_.size() >= rules_.maxHeldBack && !releases_.empty()) {
        heldBack_.erase(releases_.begin()->second);
        releases_.erase(releases_.begin());
    }
    const Clock::time_point until = now + rules_.holdBack;
    heldBack_[key] = until;
    releases_.emplace(until, key);
}

}  // namespace tqnode
