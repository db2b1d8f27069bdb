// --listen :PORT: one socket for every address, IPv4 and IPv6, whose IPv4
// callers are seen as the IPv4 addresses they are (the login limits count
// them by it).
#include "tools/tqnode/net/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/host/socket_address.h"

namespace tqnode {
namespace {

// Connects to the port on `host` (IPv4 or IPv6 text); -1 when that
// family cannot be used here.
int ConnectTo(const char* host, uint16_t port) {
    // The storage is zeroed and large enough for either family, so the text can be parsed straight
    // into the IPv4 layout first, and a failed parse falls through to the IPv6 one.
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = AF_INET;
    if (inet_pton(AF_INET, host, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr) == 1) {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        length = sizeof *in4;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        inet_pton(AF_INET6, host, &in6->sin6_addr);
        in6->sin6_family = family = AF_INET6;
        in6->sin6_port = htons(port);
        length = sizeof *in6;
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A refused connect is folded into the same -1 as a missing family, with the socket closed
    // here, so a caller owns a descriptor only when the result is 0 or more.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

std::optional<AcceptedCaller> AcceptOne(int listenFd) {
    // The wait is bounded to 5 seconds, so a caller that never arrives becomes an empty result and
    // a failed assertion instead of a test that hangs in accept.
    pollfd p{listenFd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return std::nullopt;
    AcceptFailure failure;
    return AcceptCaller(listenFd, failure);
}

TEST(Listener, EveryAddressTakesIpv4AndIpv6CallersAsWhatTheyAre) {
    std::string error;
    // Port 0 lets the kernel pick a free port, so test runs side by side do not collide; the port
    // chosen is read back from the socket below.
    int listenFd = ListenOn(":0", error);
    ASSERT_GE(listenFd, 0) << error;
    uint16_t port = 0;
    const std::string bound = hostpc::BoundAddressText(listenFd, port);
    ASSERT_NE(port, 0);
    // One thread can play both sides because the kernel completes the handshake into the listen
    // queue, so connect returns before anything is accepted.
    int four = ConnectTo("127.0.0.1", port);
    ASSERT_GE(four, 0) << "an IPv4 caller on " << bound;
    auto caller = AcceptOne(listenFd);
    ASSERT_TRUE(caller.has_value());
    EXPECT_EQ(caller->host, "127.0.0.1");  // not ::ffff:127.0.0.1
    // Searching from position 0 makes this a prefix test: the caller's own port follows the colon
    // and differs from run to run.
    EXPECT_EQ(caller->peer.rfind("127.0.0.1:", 0), 0u) << caller->peer;
    close(caller->fd);
    close(four);
    if (bound.rfind("[::]", 0) == 0) {  // a machine with IPv6
        int six = ConnectTo("::1", port);
        // A wildcard IPv6 socket does not promise a usable ::1, so a failed connect skips this
        // half.
        if (six >= 0) {
            auto caller6 = AcceptOne(listenFd);
            ASSERT_TRUE(caller6.has_value());
            EXPECT_EQ(caller6->host, "::1");
            close(caller6->fd);
            close(six);
        }
    }
    close(listenFd);
}

TEST(Listener, ListenAddressesTakenAndRefused) {
    // The host is compared only for addresses that are taken. Those refused have no colon, no port
    // after it, or 65536, one above the highest TCP port.
    const struct {
        const char* address;
        bool taken;
        const char* host;
    } cases[] = {
        {":2323", true, ""}, {"0.0.0.0:2323", true, "0.0.0.0"}, {"[::1]:23", true, "::1"},
        {"2323", false, ""}, {":", false, ""}, {":65536", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        std::string host, port, problem;
        EXPECT_EQ(SplitListenAddress(c.address, host, port, problem), c.taken) << problem;
        if (c.taken) {
            EXPECT_EQ(host, c.host);
        }
    }
}

}  // namespace
}  // namespace tqnode
