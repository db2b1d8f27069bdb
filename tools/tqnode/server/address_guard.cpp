// Who a connection is from, and whether it may come in at all. A connection
// from a trusted proxy (--trusted-proxy) first tells, in a PROXY header, the
// address of the caller it stands for; from then on that address is the
// caller's for every limit, slow-down, ban and log line, and from anyone
// else such a header is only what the caller typed. The sysop's address
// filter file and the temporary bans after many wrong logins refuse a
// caller before any prompt.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/tqnode/net/proxy_protocol.h"
#include "tools/tqnode/server/server_loop.h"

namespace tqnode::serving {
namespace {

constexpr auto kProxyHeaderTime = std::chrono::seconds(5);  // a balancer sends its header at once
constexpr size_t kMostPendingHeaders = 256;

constexpr const char* kFilteredWords = "\r\nThis BBS takes no calls from your address.\r\n";
constexpr const char* kBannedWords =
    "\r\nToo many wrong logins have come from your address. Please call again later.\r\n";

void Refuse(int fd, const char* words, bool ssh) {
    // An SSH client would take words for a broken banner: it is only closed.
    if (!ssh) {
        ssize_t ignored = send(fd, words, std::strlen(words), MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)ignored;
    }
    close(fd);
}

}  // namespace

const char* Server::RefusalFor(const std::string& host, Clock::time_point now) {
    if (filter_.Refuses(host)) return kFilteredWords;
    if (bans_.Banned(AddressKey(host), now)) return kBannedWords;
    return nullptr;
}

void Server::RefreshFilter(Clock::time_point now) {
    std::string report;
    filter_.Refresh(now, report);
    if (!report.empty()) std::fprintf(stderr, "%s", report.c_str());
}

void Server::Arrive(AcceptedCaller accepted, Wire wire) {
    if (!options_.trustedProxies.Empty() && options_.trustedProxies.Contains(accepted.host)) {
        if (headers_.size() >= kMostPendingHeaders) {
            close(accepted.fd);
            ++refusedSinceReport_;
            return;
        }
        WatchHeader(accepted.fd);
        headers_.push_back({std::move(accepted), wire, Clock::now() + kProxyHeaderTime});
        return;
    }
    if (const char* words = RefusalFor(accepted.host, Clock::now())) {
        Refuse(accepted.fd, words, wire == Wire::Ssh);
        return;
    }
    LetIn(std::move(accepted), wire);
}

// The header is looked at where it lies in the socket and taken off it only
// once it is whole: what follows it is the caller's, for its wire.
void Server::OnProxyHeader(int fd) {
    for (size_t i = 0; i < headers_.size(); ++i) {
        if (headers_[i].accepted.fd != fd) continue;
        char bytes[kMostProxyHeader];
        ssize_t n = recv(fd, bytes, sizeof bytes, MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        PendingHeader pending = std::move(headers_[i]);
        ProxyHeader header;
        ProxyParse parse = n > 0 ? ParseProxyHeader(std::string_view(bytes, static_cast<size_t>(n)), header)
                                 : ProxyParse::Invalid;
        if (parse == ProxyParse::NeedMore) {
            headers_[i] = std::move(pending);
            return;
        }
        headers_.erase(headers_.begin() + static_cast<long>(i));
        ForgetHeader(fd);
        if (n == 0) {  // a health check that only connects
            close(fd);
            return;
        }
        if (parse == ProxyParse::Invalid ||
            recv(fd, bytes, header.length, 0) != static_cast<ssize_t>(header.length)) {
            std::fprintf(stderr, "tqnode: %s is a trusted proxy, and sent no PROXY header; closed\n",
                         pending.accepted.peer.c_str());
            close(fd);
            return;
        }
        if (!header.local) {
            // Whom the proxy stands for; its own address is in no limit.
            pending.accepted.host = header.host;
            pending.accepted.peer = header.host + ":" + std::to_string(header.port);
        }
        if (const char* words = RefusalFor(pending.accepted.host, Clock::now())) {
            Refuse(fd, words, pending.wire == Wire::Ssh);
            return;
        }
        LetIn(std::move(pending.accepted), pending.wire);
        return;
    }
}

void Server::CheckProxyHeaders(Clock::time_point now) {
    for (size_t i = 0; i < headers_.size();) {
        if (now < headers_[i].deadline) {
            ++i;
            continue;
        }
        ForgetHeader(headers_[i].accepted.fd);
        close(headers_[i].accepted.fd);
        headers_.erase(headers_.begin() + static_cast<long>(i));
    }
}

// The line is written by the disk's thread: a slow disk keeps no caller
// waiting.
void Server::RecordFailedLogin(Session& s, const std::string& name, const std::string& why) {
    FailedLogin failure{time(nullptr), s.host, name, why, s.via};
    disk_.Submit([this, failure] {
        std::string error;
        bool written = failedLog_.Write(failure, error);
        // Said once when lines start to be lost; the file says how many once
        // it takes lines again (BoundedLog).
        if (!written && !failedLogLosing_)
            std::fprintf(stderr, "tqnode: %s: its lines are lost until it can be written\n", error.c_str());
        failedLogLosing_ = !written;
        return DoneQueue::Done{};
    });
    if (bans_.Failed(s.addressKey, Clock::now()))
        std::fprintf(stderr, "tqnode: %s is refused for %d s after %d wrong logins\n", s.host.c_str(),
                     options_.banTimeSecs, options_.banAfter);
}

}  // namespace tqnode::serving
