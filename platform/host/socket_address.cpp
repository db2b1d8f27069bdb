/*
 * Asks the system for a socket's local address and formats it as text, taking the IPv6 or the IPv4
 * path by the address family that comes back.
 */
#include "platform/host/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace hostpc {

std::string BoundAddressText(int socketFd, uint16_t& port) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(socketFd, reinterpret_cast<sockaddr*>(&bound), &length);
    char address[INET6_ADDRSTRLEN] = "?";
    port = 0;
    if (bound.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&bound);
        inet_ntop(AF_INET6, &in6->sin6_addr, address, sizeof address);
        port = ntohs(in6->sin6_port);
        // The brackets keep the address's own colons apart from the one before the port.
        return "[" + std::string(address) + "]:" + std::to_string(port);
    }
    auto* in4 = reinterpret_cast<sockaddr_in*>(&bound);
    inet_ntop(AF_INET, &in4->sin_addr, address, sizeof address);
    port = ntohs(in4->sin_port);
    return std::string(address) + ":" + std::to_string(port);
}

}  // namespace hostpc
