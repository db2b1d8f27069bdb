// The name a mistyped one most likely meant, and when there is none to
// suggest.
#include "tools/tqnode/base/nearest_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tqnode {
namespace {

TEST(NearestName, SuggestsASlipAndNothingFarOff) {
    const std::vector<std::string> fields = {"userName", "userLocation", "securityLevel", "timesOn", "timeLeftSecs",
                                             "flagS", "flagF", "comPort", "dailySecs"};
    const struct {
        const char* typed;
        const char* suggested;
    } cases[] = {
        {"securitylevel", "securityLevel"},  // case alone
        {"securtyLevel", "securityLevel"},   // a letter missing
        {"secuirtyLevel", "securityLevel"},  // two swapped
        {"location", "userLocation"},        // a part of it
        {"locaton", "userLocation"},         // a slip in a part of it
        {"comPorts", "comPort"},             // it and a letter more
        {"timesOn", "timesOn"},
        {"flag", ""},         // in two names: no guess
        {"flagX", ""},        // as near to flagS as to flagF
        {"colour", ""},       // far from every name
        {"on", ""},           // two letters lie in half the names
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(NearestName(c.typed, fields), c.suggested);
    }
    EXPECT_EQ(DidYouMean("--no-guests", {"--no-guest", "--new-users"}), " (did you mean \"--no-guest\"?)");
    EXPECT_EQ(DidYouMean("--colour", {"--charset", "--nodes"}), "");
}

}  // namespace
}  // namespace tqnode
