#include "tools/tqnode/base/nearest_name.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

namespace tqnode {
namespace {

std::string Lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Edits from a to b: a letter changed, dropped, added, or two neighbours swapped.
size_t Edits(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// Picks the one name `matches` takes, or none when no name or several do.
template <typename Match>
std::string Only(const std::vector<std::string>& known, Match matches) {
    std::string found;
    for (const std::string& k : known) {
        if (!matches(k)) continue;
        if (!found.empty()) return {};
        found = k;
    }
    return found;
}

}  // namespace

std::string NearestName(const std::string& name, const std::vector<std::string>& known) {
    const std::string typed = Lower(name);
    if (typed.empty()) return {};
    if (auto same = Only(known, [&](const std::string& k) { return Lower(k) == typed; }); !same.empty()) return same;
    // Nothing more for a word of one or two letters, which lies in half the names.
    if (typed.size() < 3) return {};
    // "location" for userLocation, "securityLevels" for securityLevel.
    {
        auto part = Only(known, [&](const std::string& k) {
            std::string lower = Lower(k);
            return lower.find(typed) != std::string::npos || (lower.size() >= 3 && typed.find(lower) != std::string::npos);
        });
        if (!part.empty()) return part;
    }
    // A slip: at most one edit in four letters, two at most.
    const size_t allowed = std::min<size_t>(2, std::max<size_t>(1, typed.size() / 4));
    size_t best = SIZE_MAX;
    std::string nearest;
    bool tie = false;
    for (const std::string& k : known) {
        // The whole name, or its tail from a word within it on: "locaton"
        // is a slip for the Location of userLocation.
        size_t edits = Edits(typed, Lower(k));
        for (size_t i = 1; i < k.size(); ++i)
            if (std::isupper(static_cast<unsigned char>(k[i])) || k[i - 1] == '-')
                edits = std::min(edits, Edits(typed, Lower(k.substr(i))));
        if (edits < best) {
            best = edits;
            nearest = k;
            tie = false;
        } else if (edits == best) {
            tie = true;
        }
    }
    return best <= allowed && !tie ? nearest : std::string();
}

std::string DidYouMean(const std::string& name, const std::vector<std::string>& known) {
    std::string nearest = NearestName(name, known);
    return nearest.empty() ? std::string() : " (did you mean \"" + nearest + "\"?)";
}

}  // namespace tqnode
