#include "tools/tqnode/nodes/loopback_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/tqnode/base/files.h"

namespace tqnode {
namespace {

bool ParseHex(std::string_view text, uint64_t& value) {
    if (text.empty() || text.size() > 16) return false;
    value = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return false;
        value = value << 4 | static_cast<uint64_t>(digit);
    }
    return true;
}

bool ParseDecimal(std::string_view text, uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints the address as 32-bit words read in this machine's byte order, so a
// word put back in memory as it was read gives the address's own bytes.
bool ParseTcpEnd(std::string_view text, TcpEnd& end) {
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view address = text.substr(0, colon);
    uint64_t port = 0;
    if ((address.size() != 8 && address.size() != 32) || text.size() - colon - 1 != 4 ||
        !ParseHex(text.substr(colon + 1), port))
        return false;
    uint8_t bytes[16] = {};
    for (size_t word = 0; word < address.size() / 8; ++word) {
        uint64_t value = 0;
        if (!ParseHex(address.substr(word * 8, 8), value)) return false;
        uint32_t asRead = static_cast<uint32_t>(value);
        std::memcpy(bytes + word * 4, &asRead, 4);
    }
    end = TcpEnd{};
    if (address.size() == 8) {  // as IPv4-mapped: ::ffff:a.b.c.d
        end.address.s6_addr[10] = end.address.s6_addr[11] = 0xFF;
        std::memcpy(end.address.s6_addr + 12, bytes, 4);
    } else {
        std::memcpy(end.address.s6_addr, bytes, 16);
    }
    end.port = static_cast<uint16_t>(port);
    return true;
}

// The whitespace-separated fields of one row.
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
        if (at > start) fields.push_back(line.substr(start, at - start));
    }
    return fields;
}

// A row: "sl: local remote st tx:rx tr:when retrnsmt uid timeout inode ...".
bool ParseTcpRow(std::string_view line, TcpRow& row) {
    std::vector<std::string_view> fields = Fields(line);
    uint64_t uid = 0, inode = 0;
    if (fields.size() < 10 || fields[0].empty() || fields[0].back() != ':' || !ParseTcpEnd(fields[1], row.local) ||
        !ParseTcpEnd(fields[2], row.remote) || !ParseDecimal(fields[7], uid) || !ParseDecimal(fields[9], inode) ||
        uid > UINT32_MAX)
        return false;
    row.uid = static_cast<uid_t>(uid);
    row.inode = inode;
    return true;
}

std::string Describe(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        port = ntohs(in6.sin6_port);
    }
    return std::string(text) + ":" + std::to_string(port);
}

enum class FdsRead { Read, Unreadable };

// Whether process `pid` has "socket:[inode]" among its open files.
FdsRead ProcessHoldsSocket(pid_t pid, uint64_t inode, bool& holds) {
    holds = false;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (!fds) return FdsRead::Unreadable;
    std::string wanted = "socket:[" + std::to_string(inode) + "]";
    bool anyLink = false;
    while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        char link[64];
        ssize_t n = readlink((dir + "/" + entry->d_name).c_str(), link, sizeof link);
        if (n < 0) continue;
        anyLink = true;
        if (std::string_view(link, static_cast<size_t>(n)) == wanted) {
            holds = true;
            break;
        }
    }
    closedir(fds);
    // No link readable at all: not ours to read (or the process is ending).
    return holds || anyLink ? FdsRead::Read : FdsRead::Unreadable;
}

}  // namespace

bool TcpEnd::operator==(const TcpEnd& other) const {
    return port == other.port && std::memcmp(address.s6_addr, other.address.s6_addr, 16) == 0;
}

std::optional<TcpEnd> TcpEndOf(const sockaddr_storage& address) {
    TcpEnd end;
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        end.address.s6_addr[10] = end.address.s6_addr[11] = 0xFF;
        std::memcpy(end.address.s6_addr + 12, &in.sin_addr, 4);
        end.port = ntohs(in.sin_port);
        return end;
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        end.address = in6.sin6_addr;
        end.port = ntohs(in6.sin6_port);
        return end;
    }
    return std::nullopt;
}

std::optional<TcpRow> FindTcpRow(std::string_view table, const TcpEnd& local, const TcpEnd& remote) {
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        if (end == std::string_view::npos) end = table.size();
        TcpRow row;
        if (ParseTcpRow(table.substr(start, end - start), row) && row.local == local && row.remote == remote)
            return row;
        start = end + 1;
    }
    return std::nullopt;
}

PeerFinding FindPeerHolder(int fd, pid_t pid) {
    PeerFinding finding;
    sockaddr_storage ours{}, theirs{};
    socklen_t oursLength = sizeof ours, theirsLength = sizeof theirs;
    std::optional<TcpEnd> near, far;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0 || !(near = TcpEndOf(ours)) ||
        !(far = TcpEndOf(theirs))) {
        finding.detail = std::string("no peer address: ") + std::strerror(errno);
        return finding;
    }
    finding.peer = Describe(theirs);
    // The peer's socket is the row whose local end is the far one; it may be
    // in either table (an IPv6 socket reaching an IPv4 port is in tcp6).
    // The tables are read in pieces and may miss a row that moved meanwhile,
    // so a row not found is looked for once more.
    std::optional<TcpRow> row;
    bool anyTable = false;
    for (int round = 0; round < 2 && !row; ++round)
        for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::string table;
            if (!ReadWholeFile(path, table)) continue;
            anyTable = true;
            if ((row = FindTcpRow(table, *far, *near))) break;
        }
    if (!anyTable) {
        finding.detail = "/proc/net/tcp cannot be read";
        return finding;
    }
    if (!row || row->inode == 0) {
        // A peer that closed its end before we looked, told by our own end
        // (the peer has said goodbye) from a row the tables missed.
        tcp_info info{};
        socklen_t infoLength = sizeof info;
        bool peerClosed = getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0 &&
                          info.tcpi_state != TCP_ESTABLISHED;
        finding.holder = peerClosed ? PeerHolder::Gone : PeerHolder::Unknown;
        finding.detail = peerClosed ? "the peer has closed its end" : "its socket is not in the kernel's tables";
        return finding;
    }
    if (pid <= 0) {
        finding.holder = PeerHolder::Other;
        finding.detail = "a socket still open (uid " + std::to_string(row->uid) + ") after the process has ended";
        return finding;
    }
    bool holds = false;
    if (ProcessHoldsSocket(pid, row->inode, holds) == FdsRead::Read) {
        finding.holder = holds ? PeerHolder::Process : PeerHolder::Other;
        if (!holds) finding.detail = "another process's (uid " + std::to_string(row->uid) + ")";
        return finding;
    }
    // The process's files cannot be read: at least the same user.
    finding.holder = row->uid == geteuid() ? PeerHolder::Process : PeerHolder::Other;
    if (finding.holder == PeerHolder::Other) finding.detail = "another user's (uid " + std::to_string(row->uid) + ")";
    return finding;
}

}  // namespace tqnode
