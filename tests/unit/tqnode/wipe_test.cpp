// Strings that held a password leave no copy behind when they shrink from
// the front (whether growing leaves none is seen from outside, in the
// server's memory: tests/e2e/test_serve_secrets.py).
#include "tools/tqnode/base/wipe.h"

#include <gtest/gtest.h>

#include <string>

namespace tqnode {
namespace {

TEST(Wipe, ErasingFromTheFrontClearsTheRoomLeftBehind) {
    std::string text = "name\rsecret-password\r";
    const char* room = text.data();
    const size_t before = text.size();
    EraseWiping(text, 5);
    EXPECT_EQ(text, "secret-password\r");
    EXPECT_EQ(text.data(), room);
    for (size_t i = text.size() + 1; i < before; ++i) EXPECT_EQ(room[i], '\0') << i;
}

TEST(Wipe, AppendingKeepsEverythingWhetherOrNotTheStringGrows) {
    std::string roomy;
    roomy.reserve(64);
    roomy = "typed ";
    const char* room = roomy.data();
    AppendWiping(roomy, "ahead");
    EXPECT_EQ(roomy, "typed ahead");
    EXPECT_EQ(roomy.data(), room) << "it had room: no new one";
    std::string tight = "a password typed ahead";
    tight.shrink_to_fit();
    AppendWiping(tight, std::string(100, 'x'));
    EXPECT_EQ(tight, "a password typed ahead" + std::string(100, 'x'));
}

}  // namespace
}  // namespace tqnode
