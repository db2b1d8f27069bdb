// The PROXY header a trusted balancer sends first: versions 1 and 2, whole,
// in pieces (NeedMore until the last byte), and what is no header.
#include "tools/tqnode/net/proxy_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace tqnode {
namespace {

const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

std::string V2(unsigned char versionCommand, unsigned char family, const std::string& body) {
    return kV2Signature + std::string(1, static_cast<char>(versionCommand)) + std::string(1, static_cast<char>(family)) +
           std::string(1, static_cast<char>(body.size() >> 8)) + std::string(1, static_cast<char>(body.size() & 0xff)) +
           body;
}

// 192.0.2.7:40112 to 198.51.100.1:23, and a TLV after.
const std::string kV4Body = std::string("\xc0\x00\x02\x07\xc6\x33\x64\x01\x9c\xb0\x00\x17", 12) + std::string("\x04\x00\x01x", 4);
const std::string kV6Body = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x05" + std::string(16, '\0') +
                            std::string("\x01\xbb\x00\x17", 4);

TEST(ProxyProtocol, HeadersAndWhatTheyTell) {
    struct Case {
        const char* name;
        std::string bytes;
        ProxyParse parse;
        std::string host;
        uint16_t port;
        bool local;
    } cases[] = {
        {"v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 40112 23\r\n", ProxyParse::Done, "192.0.2.7", 40112, false},
        {"v1 TCP6", "PROXY TCP6 2001:db8::5 2001:db8::1 443 2323\r\n", ProxyParse::Done, "2001:db8::5", 443, false},
        {"v1 UNKNOWN", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", ProxyParse::Done, "", 0, true},
        {"v1 UNKNOWN alone", "PROXY UNKNOWN\r\n", ProxyParse::Done, "", 0, true},
        {"v2 TCP4 with a TLV", V2(0x21, 0x11, kV4Body), ProxyParse::Done, "192.0.2.7", 40112, false},
        {"v2 TCP6", V2(0x21, 0x21, kV6Body), ProxyParse::Done, "2001:db8::5", 443, false},
        {"v2 LOCAL (a health check)", V2(0x20, 0x00, ""), ProxyParse::Done, "", 0, true},
        {"v2 over a Unix socket", V2(0x21, 0x31, std::string(216, '\0')), ProxyParse::Done, "", 0, true},
        {"v1 with a word too many", "PROXY TCP4 192.0.2.7 198.51.100.1 40112 23 x\r\n", ProxyParse::Invalid, "", 0,
         false},
        {"v1 with a bad address", "PROXY TCP4 192.0.2.300 198.51.100.1 40112 23\r\n", ProxyParse::Invalid, "", 0,
         false},
        {"v1 TCP4 with an IPv6 address", "PROXY TCP4 2001:db8::5 198.51.100.1 1 2\r\n", ProxyParse::Invalid, "", 0,
         false},
        {"v1 with a port too high", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 23\r\n", ProxyParse::Invalid, "", 0,
         false},
        {"v1 with no end in its room", "PROXY TCP4 " + std::string(120, '1'), ProxyParse::Invalid, "", 0, false},
        {"v1 with LF alone", "PROXY TCP4 192.0.2.7 198.51.100.1 40112 23\n" + std::string(80, ' '),
         ProxyParse::Invalid, "", 0, false},
        {"v2 of another version", V2(0x11, 0x11, kV4Body), ProxyParse::Invalid, "", 0, false},
        {"v2 with an unknown command", V2(0x22, 0x11, kV4Body), ProxyParse::Invalid, "", 0, false},
        {"v2 too short for its addresses", V2(0x21, 0x11, std::string(8, '\0')), ProxyParse::Invalid, "", 0, false},
        {"v2 longer than is taken", V2(0x21, 0x11, std::string(kMostProxyHeader, '\0')), ProxyParse::Invalid, "", 0,
         false},
        {"a telnet caller's typing", "ada\r\n", ProxyParse::Invalid, "", 0, false},
        {"an SSH client's banner", "SSH-2.0-OpenSSH_9.2\r\n", ProxyParse::Invalid, "", 0, false},
    };
    for (const Case& c : cases) {
        ProxyHeader header;
        ASSERT_EQ(ParseProxyHeader(c.bytes, header), c.parse) << c.name;
        if (c.parse != ProxyParse::Done) continue;
        EXPECT_EQ(header.host, c.host) << c.name;
        EXPECT_EQ(header.port, c.port) << c.name;
        EXPECT_EQ(header.local, c.local) << c.name;
        // The header's own bytes, and nothing of what follows it.
        EXPECT_EQ(ParseProxyHeader(c.bytes + "SSH-2.0-x\r\n", header), ProxyParse::Done) << c.name;
        EXPECT_EQ(header.length, c.bytes.size()) << c.name;
        // Every beginning of it asks for more.
        for (size_t n = 0; n < c.bytes.size(); ++n)
            EXPECT_EQ(ParseProxyHeader(c.bytes.substr(0, n), header), ProxyParse::NeedMore) << c.name << " " << n;
    }
}

}  // namespace
}  // namespace tqnode
