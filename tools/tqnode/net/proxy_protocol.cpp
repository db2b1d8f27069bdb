/*
 * Recognises a PROXY header at the start of a connection's bytes and takes the caller's address
 * from it. ParseProxyHeader tells the two versions apart by their opening bytes and hands over to
 * ParseV1 or ParseV2 once the opening is whole. No state is kept: after NeedMore the same bytes
 * are passed again from the start, with more behind them. The header's fields may be relied on
 * only after Done.
 */
#include "tools/tqnode/net/proxy_protocol.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tqnode {
namespace {

constexpr size_t kMostV1 = 107;  // "PROXY TCP6 " and two full IPv6 addresses, two ports and CR LF
constexpr char kV2Signature[12] = {'\r', '\n', '\r', '\n', '\0', '\r', '\n', 'Q', 'U', 'I', 'T', '\n'};
constexpr size_t kV2Fixed = 16;  // signature, version and command, family, length
constexpr uint8_t kV2Version = 0x20;
constexpr uint8_t kV2CommandLocal = 0x00, kV2CommandProxy = 0x01;
constexpr uint8_t kV2Tcp4 = 0x11, kV2Tcp6 = 0x21;

// Whether `bytes` could still become `whole` as more comes.
bool Begins(std::string_view bytes, std::string_view whole) {
    // Only the shared length is compared, so a short "PRO" matches "PROXY " and so does a longer
    // line.
    size_t n = std::min(bytes.size(), whole.size());
    return bytes.substr(0, n) == whole.substr(0, n);
}

bool ParsePort(std::string_view text, uint16_t& port) {
    // A leading zero is refused except for "0" itself. Five digits at most also keep the sum below
    // from overflowing.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// "PROXY TCP4 192.0.2.7 198.51.100.1 40112 23\r\n", or "PROXY UNKNOWN ...\r\n".
ProxyParse ParseV1(std::string_view bytes, ProxyHeader& header) {
    size_t end = bytes.find("\r\n");
    // Without a line end the header may still be growing, but only up to the longest line allowed.
    if (end == std::string_view::npos) return bytes.size() >= kMostV1 ? ProxyParse::Invalid : ProxyParse::NeedMore;
    if (end + 2 > kMostV1) return ProxyParse::Invalid;
    std::string_view line = bytes.substr(0, end);
    header = {};
    header.length = end + 2;
    std::string_view fields[6];
    size_t count = 0, at = 0;
    // Each single space separates, so two in a row give an empty field, which the address or port
    // check refuses.
    while (at <= line.size() && count < 6) {
        size_t space = line.find(' ', at);
        if (space == std::string_view::npos) space = line.size();
        fields[count++] = line.substr(at, space - at);
        at = space + 1;
    }
    if (count >= 2 && fields[1] == "UNKNOWN") {
        header.local = true;  // whatever follows on the line is to be ignored
        return ProxyParse::Done;
    }
    // After the last field `at` lies beyond the line's end. If it does not, a seventh field or a
    // trailing space is left over.
    if (count != 6 || at <= line.size()) return ProxyParse::Invalid;
    int family = fields[1] == "TCP4" ? AF_INET : fields[1] == "TCP6" ? AF_INET6 : 0;
    if (!family) return ProxyParse::Invalid;
    // Written by both checks and then dropped: only the validity counts, and the host keeps the
    // text as sent.
    unsigned char address[16];
    std::string source(fields[2]), destination(fields[3]);
    uint16_t destinationPort = 0;
    if (inet_pton(family, source.c_str(), address) != 1 || inet_pton(family, destination.c_str(), address) != 1 ||
        !ParsePort(fields[4], header.port) || !ParsePort(fields[5], destinationPort))
        return ProxyParse::Invalid;
    header.host = source;
    return ProxyParse::Done;
}

ProxyParse ParseV2(std::string_view bytes, ProxyHeader& header) {
    if (bytes.size() < kV2Fixed) return ProxyParse::NeedMore;
    uint8_t versionCommand = static_cast<uint8_t>(bytes[12]), family = static_cast<uint8_t>(bytes[13]);
    // Big-endian, and without the fixed part: bytes 0x00 0x0C give 12, so the header takes 28 in
    // all.
    size_t length = static_cast<uint8_t>(bytes[14]) << 8 | static_cast<uint8_t>(bytes[15]);
    if ((versionCommand & 0xf0) != kV2Version) return ProxyParse::Invalid;
    uint8_t command = versionCommand & 0x0f;
    if (command != kV2CommandLocal && command != kV2CommandProxy) return ProxyParse::Invalid;
    // Refused before waiting for the body, so that an oversized length does not keep the
    // connection waiting for bytes.
    if (kV2Fixed + length > kMostProxyHeader) return ProxyParse::Invalid;
    if (bytes.size() < kV2Fixed + length) return ProxyParse::NeedMore;
    header = {};
    header.length = kV2Fixed + length;
    const unsigned char* body = reinterpret_cast<const unsigned char*>(bytes.data()) + kV2Fixed;
    char text[INET6_ADDRSTRLEN] = {};
    // The address block is not read here, but header.length covers it, so it is still taken off
    // the socket.
    if (command == kV2CommandLocal) {
        header.local = true;
        return ProxyParse::Done;
    }
    // Source address, destination address, then the two ports: the source port is at 8 for IPv4
    // and at 32 for IPv6. Bytes 0x9C 0xB0 give 40112. Anything beyond the addresses is skipped
    // through header.length.
    if (family == kV2Tcp4 && length >= 12) {
        inet_ntop(AF_INET, body, text, sizeof text);
        header.port = static_cast<uint16_t>(body[8] << 8 | body[9]);
    } else if (family == kV2Tcp6 && length >= 36) {
        inet_ntop(AF_INET6, body, text, sizeof text);
        header.port = static_cast<uint16_t>(body[32] << 8 | body[33]);
    } else if (family == kV2Tcp4 || family == kV2Tcp6) {
        return ProxyParse::Invalid;  // too short for its addresses
    } else {
        // UNSPEC, UDP or a Unix socket: no caller's address to take.
        header.local = true;
        return ProxyParse::Done;
    }
    header.host = text;
    return ProxyParse::Done;
}

}  // namespace

ProxyParse ParseProxyHeader(std::string_view bytes, ProxyHeader& header) {
    if (bytes.empty()) return ProxyParse::NeedMore;
    // The size is given because the signature holds a NUL, where a plain C string would end.
    std::string_view v2(kV2Signature, sizeof kV2Signature);
    // The two openings differ in their first byte, so a single byte already settles which version
    // to wait for.
    if (Begins(bytes, v2)) return bytes.size() < v2.size() ? ProxyParse::NeedMore : ParseV2(bytes, header);
    if (Begins(bytes, "PROXY ")) return bytes.size() < 6 ? ProxyParse::NeedMore : ParseV1(bytes, header);
    return ProxyParse::Invalid;
}

}  // namespace tqnode
