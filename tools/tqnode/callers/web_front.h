// tqnode serve --web: the browsers' side of the server. One listening
// socket answers HTTP: the page and its files (read once from the web
// directory, served from memory), and the WebSocket at /line, whose
// connection becomes a caller (web_caller.h) that the server admits as it
// admits a telnet caller. A connection that asks for anything else, says
// too much or takes too long is answered and closed; none of them holds a
// node. Connections on HTTP are bounded in all and per address, so that one
// address cannot keep everyone else from the page; when all places are
// taken, the connection that has sent the least the longest makes room for
// a new one (admission.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <functional>

#include "tools/tqnode/callers/web_wire.h"
#include "tools/tqnode/net/address_filter.h"
#include "tools/tqnode/net/address_limits.h"
#include "tools/tqnode/net/admission.h"
#include "tools/tqnode/net/caller_connection.h"

namespace tqnode {

// The page's files, by the path the browser asks for.
struct WebFile {
    std::string path;         // "/", "/xterm.js"...
    std::string contentType;
    std::string body;
};

// The directory the page's files come from: `given`, else web/ beside this
// program (the build directory), else share/tqnode/web beside its bin/.
std::string DefaultWebRoot(const std::string& given);

// Reads every file of the page from `root`. False with a message when one
// is missing.
bool LoadWebFiles(const std::string& root, std::vector<WebFile>& files, std::string& error);

struct WebCallerArrival {
    std::unique_ptr<CallerConnection> caller;
    std::string host;  // the browser's address, numeric
    std::string peer;  // ADDR:PORT
};

// How the page is served, beyond its files.
struct WebSettings {
    std::string tlsCertificate, tlsKey;  // both: HTTPS and WSS only
    // Origins besides the page's own whose pages may open the WebSocket
    // ("https://bbs.example.org"). A browser always says its page's origin
    // on the upgrade; one that says another is refused, so that no other
    // site can open a caller's line from a visitor's browser.
    std::vector<std::string> origins;
    // Who may tell the browser's address in X-Forwarded-For (and its scheme
    // in X-Forwarded-Proto); from anyone else those headers are ignored.
    AddressSet trustedProxies;
    // Whether an address is to be refused outright (the address filter, a ban).
    std::function<bool(const std::string& host)> refused;
};

class WebFront {
public:
    using Clock = std::chrono::steady_clock;

    WebFront();
    ~WebFront();
    WebFront(const WebFront&) = delete;
    WebFront& operator=(const WebFront&) = delete;

    // Listens on ADDR:PORT with the page's files; at most `perAddress`
    // connections from one address (AddressKey) wait on HTTP at once.
    // False with a message.
    bool Open(const std::string& address, std::vector<WebFile> files, size_t perAddress, WebSettings settings,
              std::string& error);
    bool Secure() const { return tls_.IsOpen(); }
    // Messages for the sysop since the last call (a certificate read again).
    std::string TakeReport();
    bool IsOpen() const { return listenFd_ >= 0; }
    int ListenFd() const { return listenFd_; }

    // The descriptors to wait on this turn: the listener and every
    // connection still on HTTP, each with what it waits for and an id of
    // its own (the listener's is 0; a connection's is never used again).
    struct Wanted {
        int fd;
        bool read, write;
        uint32_t id;
    };
    std::vector<Wanted> Wants() const;
    // After the wait: the descriptor that was ready and how.
    void OnReady(int fd, bool readable, bool writable, bool failed);
    // Connections that have been silent too long are closed.
    void CheckDeadlines(Clock::time_point now);
    Clock::time_point NextDeadline() const;

    // The browsers that opened the WebSocket since the last call.
    std::vector<WebCallerArrival> TakeCallers();

    // No more browsers: the listener and every HTTP connection close.
    void Stop();

private:
    struct Connection;

    void Accept();
    void OnReadable(Connection& c);
    void Request(Connection& c);
    bool TakeForwardedAddress(Connection& c);
    bool OriginAllowed(const Connection& c, const std::string& origin) const;
    void Answer(Connection& c);
    void Refuse(Connection& c, int status, const std::string& reason);
    void Flush(Connection& c);
    void Drop(size_t index);

    int listenFd_ = -1;
    WebSettings settings_;
    TlsCertificate tls_;
    std::string report_;
    Clock::time_point acceptPausedUntil_{};  // out of descriptors: the listener rests
    std::vector<WebFile> files_;
    std::vector<std::unique_ptr<Connection>> connections_;
    AdmissionPool slots_;    // each of connections_ holds a place; set by Open
    AdmissionPool proxied_;  // ...or, from a trusted proxy until its request names the browser, one of these
    AdmissionPool& PoolOf(const Connection& c);
    void GiveSlot(const Connection& c);
    std::vector<WebCallerArrival> arrived_;
    uint32_t nextId_ = 1;
};

}  // namespace tqnode
