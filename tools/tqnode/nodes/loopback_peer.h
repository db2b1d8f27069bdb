// Who holds the other end of a TCP connection accepted on a loopback port.
// Any local process may connect to such a port; the kernel's tables of TCP
// sockets (/proc/net/tcp, /proc/net/tcp6) name the socket inode behind each
// pair of ends, and a process holds that socket when one of its open files
// (/proc/<pid>/fd/*) is the link "socket:[inode]".
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tqnode {

// One end of a TCP connection; an IPv4 address as its IPv4-mapped IPv6 form,
// so that rows of both tables compare alike.
struct TcpEnd {
    in6_addr address{};
    uint16_t port = 0;
    bool operator==(const TcpEnd& other) const;
};

// A row of a kernel TCP table: its two ends, the owner's uid and the socket's
// inode (0 for a socket no process holds any more: closed, or waiting out
// its last packets).
struct TcpRow {
    TcpEnd local, remote;
    uid_t uid = 0;
    uint64_t inode = 0;
};

// The row of `table` (the text of /proc/net/tcp or /proc/net/tcp6, heading
// and all) whose local end is `local` and remote end `remote`; none when
// there is no such row. Malformed rows are passed over.
std::optional<TcpRow> FindTcpRow(std::string_view table, const TcpEnd& local, const TcpEnd& remote);

// A socket address (IPv4 or IPv6) as a TcpEnd; none for another family.
std::optional<TcpEnd> TcpEndOf(const sockaddr_storage& address);

enum class PeerHolder {
    Process,  // the peer's socket is one of the process's open files
    Other,    // the peer's socket is held by someone else (or, when the process's files
              // cannot be read, by another user)
    Gone,     // the peer has closed its socket: who it was can no longer be told
    Unknown,  // the kernel's tables cannot be read, or the connection has no peer address
};

struct PeerFinding {
    PeerHolder holder = PeerHolder::Unknown;
    std::string peer;    // "127.0.0.1:40312", for a log
    std::string detail;  // why, for a log, when not Process
};

// Who holds the far end of the connected socket `fd`: process `pid` or not.
// `pid` 0: the process has ended, so an open peer is someone else's.
PeerFinding FindPeerHolder(int fd, pid_t pid);

}  // namespace tqnode
