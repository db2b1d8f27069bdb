// The far end of a loopback connection found in the kernel's TCP tables, and
// the process that holds it.
#include "tools/tqnode/nodes/loopback_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tqnode {
namespace {

TcpEnd Ipv4End(const char* address, uint16_t port) {
    sockaddr_storage storage{};
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    inet_pton(AF_INET, address, &in.sin_addr);
    in.sin_port = htons(port);
    return *TcpEndOf(storage);
}

bool LittleEndian() {
    uint16_t one = 1;
    return *reinterpret_cast<uint8_t*>(&one) == 1;
}

// As a little-endian machine prints it: a port 41731 (A303) listening, a
// caller's connection from 127.0.0.1:40000 (9C40) to it from both sides, one
// of an earlier call waiting out its last packets, and rows that are not rows.
constexpr char kTable[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:A303 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0 100 0 0 10 0\n"
    "   1: 0100007F:A303 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 222 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:9C40 0100007F:A303 01 00000000:00000000 00:00000000 00000000  1001        0 333 1 0 20 4 30 10 -1\n"
    "   3: 0100007F:9C41 0100007F:A303 06 00000000:00000000 03:00000C2A 00000000     0        0 0 3 0\n"
    "   4: 0100007F:9C42 0100007F:A303 01 00000000:00000000 00:00000000 00000000\n"           // cut short
    "   5: 0100007G:9C43 0100007F:A303 01 00000000:00000000 00:00000000 00000000 1 0 444 1\n"  // not hex
    "   6: 0100007F:9C44 0100007F-A303 01 00000000:00000000 00:00000000 00000000 1 0 555 1\n"  // no port
    "   7: 00007F:9C45 0100007F:A303 01 00000000:00000000 00:00000000 00000000 1 0 666 1\n"    // short address
    "   8: 0100007F:9C46 0100007F:A303 01 00000000:00000000 00:00000000 00000000 1 0 77x 1\n"  // bad inode
    "   8  0100007F:9C47 0100007F:A303 01 00000000:00000000 00:00000000 00000000 1 0 888 1\n"  // no colon after sl
    "\n"
    "   9: 0100007F:9C48 0100007F:A303 01 00000000:00000000 00:00000000 00000000 1002 0 999 1";  // no newline

TEST(LoopbackPeer, FindsTheRowOfTheFarEnd) {
    if (!LittleEndian()) GTEST_SKIP() << "the fixture is as a little-endian machine prints it";
    const TcpEnd port = Ipv4End("127.0.0.1", 41731);
    struct Case {
        const char* name;
        uint16_t farPort;
        bool found;
        uid_t uid;
        uint64_t inode;
    };
    const Case cases[] = {
        {"the caller's own socket, not our side of it", 40000, true, 1001, 333},
        {"waiting out its last packets: no inode", 40001, true, 0, 0},
        {"a row cut short", 40002, false, 0, 0},
        {"an address that is not hex", 40003, false, 0, 0},
        {"a remote end without a port", 40004, false, 0, 0},
        {"an address of six digits", 40005, false, 0, 0},
        {"an inode that is not a number", 40006, false, 0, 0},
        {"a row without its number", 40007, false, 0, 0},
        {"the last row without a newline", 40008, true, 1002, 999},
        {"no connection from that port", 40009, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TcpRow> row = FindTcpRow(kTable, Ipv4End("127.0.0.1", c.farPort), port);
        ASSERT_EQ(row.has_value(), c.found);
        if (!row) continue;
        EXPECT_EQ(row->uid, c.uid);
        EXPECT_EQ(row->inode, c.inode);
        EXPECT_TRUE(row->remote == port);
    }
    // Both ends must match: our accepted side is the row with the ends
    // swapped, the listening socket has no remote end, and the same ports on
    // another address are another connection.
    EXPECT_EQ(FindTcpRow(kTable, port, Ipv4End("127.0.0.1", 40000))->inode, 222u);
    EXPECT_EQ(FindTcpRow(kTable, port, Ipv4End("0.0.0.0", 0))->inode, 111u);
    EXPECT_EQ(FindTcpRow(kTable, Ipv4End("127.0.0.2", 40000), port), std::nullopt);
    EXPECT_EQ(FindTcpRow(kTable, Ipv4End("127.0.0.1", 40000), Ipv4End("127.0.0.1", 41732)), std::nullopt);
}

TEST(LoopbackPeer, Ipv6TableRowsMatchIpv4MappedEnds) {
    if (!LittleEndian()) GTEST_SKIP() << "the fixture is as a little-endian machine prints it";
    // An IPv6 socket that reached 127.0.0.1 as ::ffff:127.0.0.1, and one of ::1.
    const char table[] =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:A303 01 00000000:00000000 "
        "00:00000000 00000000  1001        0 4242 1 0 20 4 30 10 -1\n"
        "   1: 00000000000000000000000001000000:9C41 00000000000000000000000001000000:A303 01 00000000:00000000 "
        "00:00000000 00000000  1001        0 4343 1 0 20 4 30 10 -1\n";
    const TcpEnd port = Ipv4End("127.0.0.1", 41731);
    EXPECT_EQ(FindTcpRow(table, Ipv4End("127.0.0.1", 40000), port)->inode, 4242u);
    sockaddr_storage storage{};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_port = htons(40001);
    TcpEnd loopback6 = *TcpEndOf(storage);
    in6.sin6_port = htons(41731);
    EXPECT_EQ(FindTcpRow(table, loopback6, *TcpEndOf(storage))->inode, 4343u);
    EXPECT_EQ(FindTcpRow(table, Ipv4End("127.0.0.1", 40001), port), std::nullopt);  // ::1 is not 127.0.0.1
}

// Real sockets through the kernel's own tables: a connection this process
// holds, the same one asked about for another process, and its peer closed.
TEST(LoopbackPeer, TellsWhoHoldsARealConnection) {
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    pid_t other = fork();  // before any socket, so it holds none of them
    ASSERT_GE(other, 0);
    if (other == 0) {
        close(hold[1]);
        char byte;
        ssize_t ignored = read(hold[0], &byte, 1);  // until the test is done
        (void)ignored;
        _exit(0);
    }
    close(hold[0]);

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);

    PeerFinding mine = FindPeerHolder(accepted, getpid());
    EXPECT_EQ(mine.holder, PeerHolder::Process) << mine.detail;
    EXPECT_EQ(mine.peer.rfind("127.0.0.1:", 0), 0u) << mine.peer;
    PeerFinding theirs = FindPeerHolder(accepted, other);
    EXPECT_EQ(theirs.holder, PeerHolder::Other) << theirs.detail;
    EXPECT_EQ(FindPeerHolder(accepted, 0).holder, PeerHolder::Other);  // the holder has ended: an open peer is not it

    close(client);
    pollfd ready = {accepted, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10000), 1);  // its goodbye has arrived
    PeerFinding gone = FindPeerHolder(accepted, getpid());
    EXPECT_EQ(gone.holder, PeerHolder::Gone) << gone.detail;

    close(accepted);
    close(listener);
    close(hold[1]);
    int status = 0;
    waitpid(other, &status, 0);
}

}  // namespace
}  // namespace tqnode
