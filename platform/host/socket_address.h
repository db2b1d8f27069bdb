// Where a listening socket is bound, for the lines that tell a sysop where
// to call: "127.0.0.1:2323", or "[::1]:2323" for IPv6.
#pragma once

#include <cstdint>
#include <string>

namespace hostpc {

// The socket's bound address as ADDRESS:PORT; `port` gets the port alone.
std::string BoundAddressText(int socketFd, uint16_t& port);

}  // namespace hostpc
