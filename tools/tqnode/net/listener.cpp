/*
 * Turns a listen address into a non-blocking listening socket and takes callers off it one at a
 * time. ListenOn splits the text first; an empty host goes to one wildcard socket, a named one is
 * resolved and its addresses are tried in turn until one listens. AcceptCaller then works on that
 * descriptor and gives each caller's address as numeric text. Nothing is remembered between calls:
 * the listening descriptor and the accepted ones belong to whoever asked for them.
 */
#include "tools/tqnode/net/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tqnode {

// The host and port are already written when the port is refused, so they mean something only on
// true.
bool SplitListenAddress(const std::string& address, std::string& host, std::string& port, std::string& problem) {
    // The last colon, since an IPv6 address has its own: "[::1]:23" splits into "[::1]" and "23",
    // and the brackets go below.
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) {
        problem = "takes ADDR:PORT (or :PORT for every address)";
        return false;
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Digits only: the resolver would take 99999 and keep its low 16 bits.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(port) > 65535) {
        problem = "takes a port from 0 to 65535 after the colon";
        return false;
    }
    return true;
}

namespace {

// Gives -1 with errno as the failing call left it; ListenEverywhere decides by that value.
int BindAndListen(int family, const sockaddr* address, socklen_t length, bool dualStack) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1, zero = 0;
    // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Has to come before bind; without it the system's default decides whether IPv4 callers reach
    // this socket.
    if (dualStack) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (bind(fd, address, length) == 0 && listen(fd, 512) == 0) return fd;
    // close may change errno.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

// ":PORT": every address, IPv4 and IPv6, on one socket (IPv4 callers come
// as IPv4-mapped IPv6 addresses, which AcceptCaller shows as IPv4); where
// the machine has no IPv6, every IPv4 address.
int ListenEverywhere(const std::string& address, const std::string& port, std::string& error) {
    // Cannot throw or be cut short: SplitListenAddress has let through only 0 to 65535.
    uint16_t number = static_cast<uint16_t>(std::stoi(port));
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_addr = in6addr_any;
    six.sin6_port = htons(number);
    int fd = BindAndListen(AF_INET6, reinterpret_cast<sockaddr*>(&six), sizeof six, true);
    if (fd >= 0) return fd;
    // Only a machine without usable IPv6 falls through to IPv4. Another failure, such as a port in
    // use, is reported at once.
    if (errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL) {
        error = "cannot listen on " + address + ": " + std::strerror(errno);
        return -1;
    }
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_addr.s_addr = htonl(INADDR_ANY);
    four.sin_port = htons(number);
    fd = BindAndListen(AF_INET, reinterpret_cast<sockaddr*>(&four), sizeof four, false);
    if (fd < 0) error = "cannot listen on " + address + ": " + std::strerror(errno);
    return fd;
}

// An IPv4 caller on a dual-stack socket, ::ffff:a.b.c.d, as a.b.c.d: one
// address, whichever socket it came in on.
void UnmapIpv4(sockaddr_storage& address, socklen_t& length) {
    if (address.ss_family != AF_INET6) return;
    auto* six = reinterpret_cast<sockaddr_in6*>(&address);
    if (!IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) return;
    // Built apart, because `six` points into `address`: the port and address must be read before
    // they are overwritten.
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_port = six->sin6_port;
    // The last four of the sixteen bytes are the IPv4 address, in network order already, like the
    // port.
    std::memcpy(&four.sin_addr, &six->sin6_addr.s6_addr[12], 4);
    std::memcpy(&address, &four, sizeof four);
    length = sizeof four;
}

}  // namespace

int ListenOn(const std::string& address, std::string& error) {
    std::string host, port, problem;
    if (!SplitListenAddress(address, host, port, problem)) {
        error = "--listen " + problem + ", got \"" + address + "\"";
        return -1;
    }
    if (host.empty()) return ListenEverywhere(address, port, error);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot listen on " + address + ": " + gai_strerror(rc);
        return -1;
    }
    int listenFd = -1;
    // The first address that binds and listens wins, so a name with several addresses still gives
    // one socket.
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 512) == 0) {
            listenFd = fd;
            break;
        }
        close(fd);
    }
    // Kept before freeaddrinfo, which may change errno.
    int saved = errno;
    freeaddrinfo(found);
    if (listenFd < 0) error = "cannot listen on " + address + ": " + std::strerror(saved);
    return listenFd;
}

std::optional<AcceptedCaller> AcceptCaller(int listenFd, AcceptFailure& failure) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so it is
    // asked for here.
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {  // EAGAIN, or a connection that went before it was taken, or no descriptor left
        // `failure` is written only when no caller is returned.
        failure = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM
                      ? AcceptFailure::OutOfDescriptors
                      : AcceptFailure::NothingWaiting;
        return std::nullopt;
    }
    UnmapIpv4(from, length);
    // The "?" stays in the text if getnameinfo fails; the caller is accepted all the same.
    char host[NI_MAXHOST] = "?", service[NI_MAXSERV] = "?";
    // Numeric only, so no name lookup can hold up the accept.
    getnameinfo(reinterpret_cast<sockaddr*>(&from), length, host, sizeof host, service, sizeof service,
                NI_NUMERICHOST | NI_NUMERICSERV);
    return AcceptedCaller{fd, host, std::string(host) + ":" + service};
}

}  // namespace tqnode
