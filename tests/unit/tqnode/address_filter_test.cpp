// Addresses and networks as the sysop writes them (--trusted-proxy, the
// filter file), the filter file read again when it changes, and the
// temporary bans, on a clock the tests move by hand.
#include "tools/tqnode/net/address_filter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace tqnode {
namespace {

using namespace std::chrono_literals;

TEST(AddressSet, NetworksMatchTheirOwnAddressesInEitherForm) {
    struct Case {
        const char* network;
        const char* host;
        bool contained;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.8", false},
        {"192.0.2.7", "::ffff:192.0.2.7", true},  // IPv4 on an IPv6 socket
        {"192.0.2.0/24", "192.0.2.255", true},
        {"192.0.2.0/24", "192.0.3.0", false},
        {"10.0.0.0/8", "10.255.1.2", true},
        {"172.16.0.0/12", "172.31.0.1", true},
        {"172.16.0.0/12", "172.32.0.1", false},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},  // every IPv4 address, no IPv6 one
        {"::/0", "2001:db8::1", true},
        {"::/0", "192.0.2.7", false},         // every IPv6 address, no IPv4 one
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        {"2001:db8:0:2::/63", "2001:db8:0:3:ffff::", true},
        {"2001:db8:0:2::/63", "2001:db8:0:4::", false},
        {"2001:db8::/31", "2001:db9::1", true},
        {"::1", "::1", true},
        {"192.0.2.7", "not an address", false},
    };
    for (const Case& c : cases) {
        AddressNetwork network;
        std::string problem;
        ASSERT_TRUE(ParseNetwork(c.network, network, problem)) << c.network << ": " << problem;
        AddressSet set;
        set.Add(network);
        // In the last row the host cannot be parsed; that must come out as not contained.
        EXPECT_EQ(set.Contains(std::string(c.host)), c.contained) << c.network << " " << c.host;
    }
}

TEST(AddressSet, WhatIsNoNetworkIsRefusedWithWhy) {
    const char* refused[] = {"", "192.0.2", "192.0.2.7/33", "2001:db8::/129", "192.0.2.7/", "192.0.2.0/x",
                             "192.0.2.7/24", "2001:db8::1/32", "host.example.org", "192.0.2.7/-1"};
    for (const char* text : refused) {
        AddressNetwork network;
        std::string problem;
        EXPECT_FALSE(ParseNetwork(text, network, problem)) << text;
        EXPECT_FALSE(problem.empty()) << text;
    }
}

TEST(AddressFilterFile, LinesCommentsAndMistakes) {
    std::string report;
    AddressSet set = AddressFilterFile::ReadLines(
        "# refused here\n\n  192.0.2.7  \n198.51.100.0/24 # a network\r\n2001:db8::/32\nnonsense\n192.0.2.1/8\n", "f",
        report);
    EXPECT_EQ(set.Size(), 3u);
    EXPECT_TRUE(set.Contains(std::string("198.51.100.200")));
    EXPECT_TRUE(set.Contains(std::string("2001:db8::5")));
    EXPECT_FALSE(set.Contains(std::string("192.0.2.8")));
    EXPECT_NE(report.find("f:6: "), std::string::npos) << report;
    EXPECT_NE(report.find("f:7: "), std::string::npos) << report;
}

TEST(AddressFilterFile, ReadAgainWhenItChangesAtMostOnceASecond) {
    char dir[] = "/tmp/tqfilter-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string path = std::string(dir) + "/refused-addresses";
    // The temporary stream closes at the end of its statement, so the text is complete on disk
    // before the rename puts it in place in one step.
    auto write = [&](const char* text) {
        std::ofstream(path + ".new") << text;
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    };
    AddressFilterFile filter(path);
    LimitClock::time_point t{};
    std::string report;
    filter.Refresh(t, report);  // no file: nothing refused
    EXPECT_FALSE(filter.Refuses("192.0.2.7"));
    write("192.0.2.7\n");
    filter.Refresh(t + 500ms, report);
    EXPECT_FALSE(filter.Refuses("192.0.2.7")) << "looked at again within the second";
    // The second runs from the look at t. Had the skipped call at 500 ms restarted it, this one
    // would be skipped too.
    filter.Refresh(t + 1s, report);
    EXPECT_TRUE(filter.Refuses("192.0.2.7"));
    write("192.0.2.8\n");
    filter.Refresh(t + 2s, report);
    EXPECT_FALSE(filter.Refuses("192.0.2.7"));
    EXPECT_TRUE(filter.Refuses("192.0.2.8"));
    // Removing the file must empty the set, not leave the last list in force.
    unlink(path.c_str());
    filter.Refresh(t + 3s, report);
    EXPECT_FALSE(filter.Refuses("192.0.2.8"));
    EXPECT_NE(report.find("is gone"), std::string::npos) << report;
    // rmdir needs an empty directory: the ".new" file was renamed away and the list itself
    // unlinked.
    rmdir(dir);
}

TEST(TemporaryBans, AfterEnoughFailuresCloseTogetherForTheirTime) {
    TemporaryBans bans({3, 10min, 1h, 100});
    LimitClock::time_point t{};
    EXPECT_FALSE(bans.Failed("a", t));
    EXPECT_FALSE(bans.Failed("a", t + 9min));
    EXPECT_FALSE(bans.Banned("a", t + 9min));
    EXPECT_TRUE(bans.Failed("a", t + 18min));  // the third, each within the window of the one before
    EXPECT_TRUE(bans.Banned("a", t + 18min));
    EXPECT_FALSE(bans.Banned("b", t + 18min));
    // The ban runs from the third failure: 18 min + 1 h = 78 min, and that moment itself is
    // already free.
    EXPECT_TRUE(bans.Banned("a", t + 78min - 1s));
    EXPECT_FALSE(bans.Banned("a", t + 78min));
    // A quiet window starts the count again.
    EXPECT_FALSE(bans.Failed("b", t));
    EXPECT_FALSE(bans.Failed("b", t + 1min));
    // Eleven minutes after the failure before it, past the 10-minute window, so this one counts as
    // the first again and the ban comes at 14 min.
    EXPECT_FALSE(bans.Failed("b", t + 12min));
    EXPECT_FALSE(bans.Failed("b", t + 13min));
    EXPECT_TRUE(bans.Failed("b", t + 14min));
}

TEST(TemporaryBans, NoneWhenTurnedOffAndATableOfBoundedSize) {
    TemporaryBans off({0, 10min, 1h, 100});
    // A threshold of 0 means no ban, however many failures arrive.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(off.Failed("a", LimitClock::time_point{} + std::chrono::seconds(i)));
    TemporaryBans bans({2, 10min, 1h, 3});
    LimitClock::time_point t{};
    ASSERT_FALSE(bans.Failed("banned", t));
    ASSERT_TRUE(bans.Failed("banned", t));
    // Many other addresses, each one failure: the ban in force stays.
    for (int i = 0; i < 10; ++i) bans.Failed("other" + std::to_string(i), t + std::chrono::seconds(i));
    // Its last failure is the oldest in a table of three, so dropping entries by age alone would
    // have lifted the ban.
    EXPECT_TRUE(bans.Banned("banned", t + 10s));
    // A full table: an address counted already keeps its count, though it
    // is the quietest.
    TemporaryBans full({2, 10min, 1h, 2});
    EXPECT_FALSE(full.Failed("a", t));
    EXPECT_FALSE(full.Failed("b", t + 1s));
    // Making room before looking up "a" would drop it as the oldest; its count would restart at 1
    // and this would return false.
    EXPECT_TRUE(full.Failed("a", t + 2s));
}

}  // namespace
}  // namespace tqnode
