// The PROXY protocol, versions 1 (text) and 2 (binary), as load balancers
// send it first on a connection they pass on: the address of the caller
// they stand for. Only parsing: the server peeks at the socket, parses what
// has come, and takes exactly the header's bytes off it once it is whole, so
// that what follows stays for the caller's wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tqnode {

// The most a header may take: v1's 107 bytes, or v2's 16 and its addresses
// with up to some TLVs a balancer adds (which are skipped).
constexpr size_t kMostProxyHeader = 16 + 1024;

struct ProxyHeader {
    size_t length = 0;    // bytes the header takes on the wire
    bool local = false;   // the balancer's own connection (a health check; v1 UNKNOWN, v2 LOCAL): no caller's address
    std::string host;     // the caller's numeric address, when not local
    uint16_t port = 0;
};

enum class ProxyParse {
    NeedMore,  // a header's beginning: wait for the rest
    Done,      // `header` tells it
    Invalid,   // not a PROXY header, or a broken one
};

ProxyParse ParseProxyHeader(std::string_view bytes, ProxyHeader& header);

}  // namespace tqnode
