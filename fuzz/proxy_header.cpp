// The first bytes a trusted proxy's connection brings, any bytes: the PROXY
// header (version 1 or 2) the server reads before the caller's wire.
//
// Checks: a header that is whole takes no more bytes than it says and than
// came, at most kMostProxyHeader, and names a numeric address (or none, for
// the proxy's own connection); every beginning of it asks for more, and
// what follows it changes nothing; bytes that are no header stay no header
// however many follow; bytes that ask for more are fewer than a header may
// take.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/check.h"
#include "tools/tqnode/net/proxy_protocol.h"

using namespace fuzz;
using tqnode::ParseProxyHeader;
using tqnode::ProxyHeader;
using tqnode::ProxyParse;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ProxyHeader header;
    ProxyParse parse = ParseProxyHeader(bytes, header);
    const std::string more = "after the header\r\n";
    ProxyHeader again;
    switch (parse) {
    case ProxyParse::Done: {
        FUZZ_REQUIRE(header.length > 0 && header.length <= size && header.length <= tqnode::kMostProxyHeader,
                     "a header of " + std::to_string(header.length) + " bytes in " + Shown(bytes));
        if (header.local) {
            FUZZ_REQUIRE(header.host.empty(), "a local header with an address: " + Shown(bytes));
        } else {
            unsigned char address[16];
            FUZZ_REQUIRE(inet_pton(AF_INET, header.host.c_str(), address) == 1 ||
                             inet_pton(AF_INET6, header.host.c_str(), address) == 1,
                         "not a numeric address: " + Shown(header.host) + " from " + Shown(bytes));
        }
        std::string_view whole = bytes.substr(0, header.length);
        for (size_t n = 0; n < whole.size(); ++n)
            FUZZ_REQUIRE(ParseProxyHeader(whole.substr(0, n), again) == ProxyParse::NeedMore,
                         "a beginning of " + std::to_string(n) + " bytes is not asked more of: " + Shown(whole));
        FUZZ_REQUIRE(ParseProxyHeader(std::string(whole) + more, again) == ProxyParse::Done &&
                         again.length == header.length && again.host == header.host && again.port == header.port &&
                         again.local == header.local,
                     "what follows changed the header: " + Shown(whole));
        break;
    }
    case ProxyParse::Invalid:
        FUZZ_REQUIRE(ParseProxyHeader(std::string(bytes) + more, again) == ProxyParse::Invalid,
                     "no header became one: " + Shown(bytes));
        break;
    case ProxyParse::NeedMore:
        FUZZ_REQUIRE(size < tqnode::kMostProxyHeader, "more asked of " + std::to_string(size) + " bytes");
        break;
    }
    return 0;
}
