#include "tools/tqnode/callers/web_front.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "tools/tqnode/base/files.h"
#include "tools/tqnode/net/listener.h"
#include "tools/tqnode/callers/web_caller.h"

namespace tqnode {

namespace http = boost::beast::http;

namespace {

constexpr size_t kMaxConnections = 64;         // browsers on HTTP at once; more are turned away
constexpr size_t kHeaderLimit = 8 * 1024;      // the most a request may say
constexpr auto kRequestTime = std::chrono::seconds(10);  // to ask, and to take the answer
constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // out of descriptors: the listener rests
constexpr const char* kLinePath = "/line";
constexpr const char* kProxiedKey = "via proxy ";  // a trusted proxy's connection, before it has told whose it is

// The page and what it loads; nothing else is served.
struct PageFile {
    const char* path;
    const char* file;  // below the web directory
    const char* contentType;
};
constexpr PageFile kPageFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/terminal.js", "terminal.js", "text/javascript; charset=utf-8"},
    {"/xterm.js", "xterm.js", "text/javascript; charset=utf-8"},
    {"/xterm.css", "xterm.css", "text/css; charset=utf-8"},
    {"/DejaVuSansMono.ttf", "DejaVuSansMono.ttf", "font/ttf"},
};

// Everything the page uses comes from this server.
constexpr const char* kContentPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'";

std::string StatusText(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

// Over TLS: browsers are to come back over HTTPS only, for a year.
constexpr const char* kStrictTransport = "max-age=31536000";

// The status line and the headers of an answer whose body has `length` bytes.
std::string Head(int status, const std::string& contentType, size_t length, bool secure) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
    out += "Content-Type: " + contentType + "\r\n";
    out += "Content-Length: " + std::to_string(length) + "\r\n";
    out += "Cache-Control: no-cache\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    out += std::string("Content-Security-Policy: ") + kContentPolicy + "\r\n";
    if (secure) out += std::string("Strict-Transport-Security: ") + kStrictTransport + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out;
}

// A 503 with `words`, sent if the socket takes it now; closed either way.
// The request is not waited for.
// Over TLS nothing can be said before the handshake: the socket is closed.
void TurnAway(int fd, int status, const std::string& words, bool secure) {
    if (!secure) {
        std::string busy = Head(status, "text/plain; charset=utf-8", words.size(), false) + words;
        ssize_t ignored = send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
    }
    close(fd);
}

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string Trim(const std::string& text) {
    size_t from = text.find_first_not_of(" \t");
    if (from == std::string::npos) return {};
    return text.substr(from, text.find_last_not_of(" \t") - from + 1);
}

}  // namespace

struct WebFront::Connection {
    std::unique_ptr<WebWire> wire;
    int fd = -1;  // the wire's, while the connection has it
    uint32_t id = 0;
    std::string host, peer;
    std::string key;     // what the per-address limit counts by
    std::string input;   // the request as it came
    size_t parsed = 0;   // how much of it the parser has taken
    // The answer, being written: its head (a refusal's text included), then
    // the file's body from the shared copy, so that a connection holds no
    // more than the head.
    std::string head;
    const std::string* body = nullptr;
    size_t bodySent = 0;
    bool answered = false;
    bool viaProxy = false;   // from a trusted proxy: host is the browser's as the proxy told it
    std::string scheme;      // the page's, as the browser loaded it
    Clock::time_point deadline;
    http::request_parser<http::empty_body> parser;
};

std::string DefaultWebRoot(const std::string& given) {
    if (!given.empty()) return given;
    std::string self = ProgramDirectory();
    if (self.empty()) self = ".";
    if (IsDirectory(self + "/web")) return self + "/web";
    return self + "/../share/tqnode/web";
}

bool LoadWebFiles(const std::string& root, std::vector<WebFile>& files, std::string& error) {
    files.clear();
    for (const PageFile& p : kPageFiles) {
        WebFile f{p.path, p.contentType, {}};
        std::string path = root + "/" + p.file;
        if (!ReadWholeFile(path, f.body)) {
            error = "the web page's file " + path + " cannot be read (" + std::strerror(errno) +
                    "); name the page's directory with --web-root DIR";
            return false;
        }
        files.push_back(std::move(f));
    }
    return true;
}

WebFront::WebFront() = default;
WebFront::~WebFront() { Stop(); }

bool WebFront::Open(const std::string& address, std::vector<WebFile> files, size_t perAddress, WebSettings settings,
                    std::string& error) {
    settings_ = std::move(settings);
    if (!settings_.tlsCertificate.empty() && !tls_.Open(settings_.tlsCertificate, settings_.tlsKey, error))
        return false;
    listenFd_ = ListenOn(address, error);
    if (listenFd_ < 0) return false;
    files_ = std::move(files);
    AdmissionPool::Rules rules;
    rules.total = kMaxConnections;
    rules.perAddress = perAddress;
    slots_ = AdmissionPool(rules);
    rules.perAddress = kMaxConnections;  // a proxy stands for many browsers
    proxied_ = AdmissionPool(rules);
    return true;
}

std::vector<WebFront::Wanted> WebFront::Wants() const {
    std::vector<Wanted> wanted;
    if (listenFd_ >= 0 && Clock::now() >= acceptPausedUntil_) wanted.push_back({listenFd_, true, false, 0});
    for (const auto& c : connections_)
        wanted.push_back({c->fd, !c->answered, c->answered || c->wire->ReadWaitsForWrite(), c->id});
    return wanted;
}

void WebFront::OnReady(int fd, bool readable, bool writable, bool failed) {
    if (fd == listenFd_) {
        Accept();
        return;
    }
    for (size_t i = 0; i < connections_.size(); ++i) {
        Connection& c = *connections_[i];
        if (c.fd != fd) continue;
        if (c.answered) {
            if (writable || failed) Flush(c);
        } else if (readable || failed || (writable && c.wire->ReadWaitsForWrite())) {
            OnReadable(c);
        }
        break;
    }
    // Finished connections (answered and written, gone, or handed over)
    // have fd -1.
    for (size_t i = 0; i < connections_.size();) {
        if (connections_[i]->fd < 0) Drop(i);
        else ++i;
    }
}

void WebFront::Accept() {
    AcceptFailure failure = AcceptFailure::NothingWaiting;
    while (auto accepted = AcceptCaller(listenFd_, failure)) {
        // A trusted proxy's connections are counted by the browser they
        // stand for, once its request has told it (TakeForwardedAddress).
        bool viaProxy = !settings_.trustedProxies.Empty() && settings_.trustedProxies.Contains(accepted->host);
        if (!viaProxy && settings_.refused && settings_.refused(accepted->host)) {
            TurnAway(accepted->fd, 403, "This BBS takes no calls from your address.\n", tls_.IsOpen());
            continue;
        }
        std::string key = AddressKey(accepted->host);
        if (viaProxy) key = kProxiedKey + key;
        const uint32_t id = nextId_;
        AdmissionPool& pool = viaProxy ? proxied_ : slots_;
        AdmissionPool::Admission admission = pool.Take(id, key, Clock::now());
        if (admission.displaced)
            for (size_t i = 0; i < connections_.size(); ++i)
                if (connections_[i]->id == *admission.displaced) {
                    Drop(i);  // it had sent the least for the longest
                    break;
                }
        if (admission.verdict != AdmissionPool::Verdict::Taken) {
            TurnAway(accepted->fd, 503,
                     admission.verdict == AdmissionPool::Verdict::TooManyFromAddress
                         ? "Too many connections from your address at once.\n"
                         : "Too many browsers at once.\n",
                     tls_.IsOpen());
            continue;
        }
        ssl_st* ssl = nullptr;
        if (tls_.IsOpen() && !(ssl = tls_.Accept(accepted->fd))) {
            close(accepted->fd);
            pool.Give(id);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->key = key;
        c->viaProxy = viaProxy;
        c->scheme = tls_.IsOpen() ? "https" : "http";
        c->wire = std::make_unique<WebWire>(accepted->fd, ssl);
        c->fd = accepted->fd;
        c->id = id;
        if (++nextId_ >= (1u << 28)) nextId_ = 1;  // within a token's room
        c->host = accepted->host;
        c->peer = accepted->peer;
        c->deadline = Clock::now() + kRequestTime;
        c->parser.header_limit(kHeaderLimit);
        c->parser.body_limit(0);
        connections_.push_back(std::move(c));
    }
    if (failure == AcceptFailure::OutOfDescriptors) acceptPausedUntil_ = Clock::now() + kAcceptPause;
}

void WebFront::OnReadable(Connection& c) {
    // All that has come (TLS may hold more than one read takes).
    while (c.fd >= 0 && !c.answered) {
        char buffer[4096];
        ssize_t n = c.wire->Receive(buffer, sizeof buffer);
        if (n == WebWire::kAgain) return;
        if (n <= 0) {  // gone before it asked, or a TLS handshake refused
            c.wire->Close();
            c.fd = -1;
            return;
        }
        c.input.append(buffer, static_cast<size_t>(n));
        Request(c);
    }
}

void WebFront::Request(Connection& c) {
    boost::system::error_code ec;
    // The parser takes the header only once it is whole; until then it
    // takes nothing and asks for more, and is given all of it again with
    // what comes next.
    size_t& parsed = c.parsed;
    while (!c.parser.is_done() && parsed < c.input.size()) {
        size_t used = c.parser.put(boost::asio::buffer(c.input.data() + parsed, c.input.size() - parsed), ec);
        parsed += used;
        if (ec == http::error::need_more) {
            ec = {};
            if (c.input.size() > kHeaderLimit) {
                Refuse(c, 431, "The request is too long.\n");
                return;
            }
            break;
        }
        if (ec) {
            Refuse(c, ec == http::error::header_limit ? 431 : 400, "The request is not understood.\n");
            return;
        }
        if (used == 0) break;
    }
    if (!c.parser.is_done()) return;
    PoolOf(c).Acted(c.id, Clock::now());  // the request is whole
    const auto& request = c.parser.get();
    if (c.viaProxy && !TakeForwardedAddress(c)) return;
    bool headOnly = request.method() == http::verb::head;
    if (request.method() != http::verb::get && !headOnly) {
        Refuse(c, 405, "Only GET is served here.\n");
        return;
    }
    std::string target(request.target());
    if (size_t query = target.find('?'); query != std::string::npos) target.resize(query);
    if (target == kLinePath) {
        if (!boost::beast::websocket::is_upgrade(request)) {
            Refuse(c, 426, "This is the page's WebSocket.\n");
            return;
        }
        auto origin = request.find(http::field::origin);
        if (origin != request.end() && !OriginAllowed(c, std::string(origin->value()))) {
            Refuse(c, 403, "The BBS's line opens only from its own page.\n");
            return;
        }
        // The browser becomes a caller: the socket, the request as it came
        // and anything after it go to the caller's connection.
        auto caller = std::make_unique<WebCaller>(std::move(c.wire), c.input.substr(0, parsed), c.input.substr(parsed));
        c.fd = -1;
        if (caller->Accepted()) {
            arrived_.push_back({std::move(caller), c.host, c.peer});
        } else {  // Beast's refusal (a handshake it cannot take), then the end
            caller->Flush();
            caller->Close();
        }
        return;
    }
    if (target == "/index.html") target = "/";
    auto file = std::find_if(files_.begin(), files_.end(), [&](const WebFile& f) { return f.path == target; });
    if (file == files_.end()) {
        Refuse(c, 404, "No such page here.\n");
        return;
    }
    c.head = Head(200, file->contentType, file->body.size(), tls_.IsOpen());
    if (!headOnly) c.body = &file->body;
    c.answered = true;
    Flush(c);
}

void WebFront::Refuse(Connection& c, int status, const std::string& reason) {
    c.head = Head(status, "text/plain; charset=utf-8", reason.size(), tls_.IsOpen()) + reason;
    c.answered = true;
    Flush(c);
}

void WebFront::Flush(Connection& c) {
    while (c.fd >= 0 && (!c.head.empty() || (c.body && c.bodySent < c.body->size()))) {
        const char* from = c.head.empty() ? c.body->data() + c.bodySent : c.head.data();
        size_t size = c.head.empty() ? c.body->size() - c.bodySent : c.head.size();
        ssize_t n = c.wire->Send(from, size);
        if (n == WebWire::kAgain) return;
        if (n <= 0) break;
        if (c.head.empty()) c.bodySent += static_cast<size_t>(n);
        else c.head.erase(0, static_cast<size_t>(n));
    }
    if (c.fd >= 0) {
        c.wire->Close();
        c.fd = -1;
    }
}

// From a trusted proxy, the browser's address is the last one in
// X-Forwarded-For that is not itself a trusted proxy: the entries before it
// are the browser's own word, which anyone can write. From then on the
// connection counts by that address.
bool WebFront::TakeForwardedAddress(Connection& c) {
    const auto& request = c.parser.get();
    std::string chain;
    for (const auto& field : request)
        if (strcasecmp(std::string(field.name_string()).c_str(), "X-Forwarded-For") == 0) chain += (chain.empty() ? "" : ",") + std::string(field.value());
    std::string browser;
    size_t end = chain.size();
    while (end > 0) {
        size_t comma = chain.rfind(',', end - 1);
        size_t start = comma == std::string::npos ? 0 : comma + 1;
        std::string entry = Trim(chain.substr(start, end - start));
        end = comma == std::string::npos ? 0 : comma;
        AddressBytes ignored;
        if (!ParseAddress(entry, ignored)) break;  // not an address: what is left of it cannot be believed
        browser = entry;
        if (!settings_.trustedProxies.Contains(entry)) break;
    }
    auto proto = request.find("X-Forwarded-Proto");
    if (proto != request.end() && !tls_.IsOpen()) {
        std::string scheme = Lower(Trim(std::string(proto->value())));
        if (scheme == "https" || scheme == "http") c.scheme = scheme;
    }
    if (browser.empty()) return true;  // the proxy's own request
    if (settings_.refused && settings_.refused(browser)) {
        Refuse(c, 403, "This BBS takes no calls from your address.\n");
        return false;
    }
    std::string key = AddressKey(browser);
    GiveSlot(c);
    c.key.clear();
    AdmissionPool::Admission admission = slots_.Take(c.id, key, Clock::now());
    if (admission.displaced)
        for (auto& other : connections_)
            if (other->id == *admission.displaced && other->fd >= 0) {
                other->wire->Close();  // it had sent the least for the longest; dropped after this turn
                other->fd = -1;
                other->key.clear();
            }
    if (admission.verdict != AdmissionPool::Verdict::Taken) {
        Refuse(c, 503, admission.verdict == AdmissionPool::Verdict::TooManyFromAddress
                           ? "Too many connections from your address at once.\n"
                           : "Too many browsers at once.\n");
        return false;
    }
    slots_.Acted(c.id, Clock::now());  // its request is whole
    c.key = key;
    c.host = browser;
    c.peer = browser + ":0";
    return true;
}

// The page's own origin (the scheme it was loaded with and the Host it
// asked), or one the sysop listed; compared without regard to case, a
// final slash aside.
bool WebFront::OriginAllowed(const Connection& c, const std::string& origin) const {
    std::string said = Lower(origin);
    if (!said.empty() && said.back() == '/') said.pop_back();
    auto host = c.parser.get().find(http::field::host);
    if (host != c.parser.get().end() && said == c.scheme + "://" + Lower(Trim(std::string(host->value()))))
        return true;
    for (std::string allowed : settings_.origins) {
        allowed = Lower(allowed);
        if (!allowed.empty() && allowed.back() == '/') allowed.pop_back();
        if (said == allowed) return true;
    }
    return false;
}

AdmissionPool& WebFront::PoolOf(const Connection& c) {
    return c.key.rfind(kProxiedKey, 0) == 0 ? proxied_ : slots_;
}

void WebFront::GiveSlot(const Connection& c) { PoolOf(c).Give(c.id); }

std::string WebFront::TakeReport() {
    std::string report;
    report.swap(report_);
    return report;
}

void WebFront::CheckDeadlines(Clock::time_point now) {
    tls_.Refresh(now, report_);
    for (size_t i = 0; i < connections_.size();) {
        Connection& c = *connections_[i];
        if (now < c.deadline) {
            ++i;
            continue;
        }
        // Its request never came whole: its address may not push others out for a while.
        if (!c.answered && !c.key.empty()) PoolOf(c).HoldBack(c.key, now);
        Drop(i);
    }
}

WebFront::Clock::time_point WebFront::NextDeadline() const {
    Clock::time_point next = Clock::time_point::max();
    if (listenFd_ >= 0 && acceptPausedUntil_ > Clock::now()) next = acceptPausedUntil_;
    for (const auto& c : connections_) next = std::min(next, c->deadline);
    return next;
}

void WebFront::Drop(size_t index) {
    Connection& c = *connections_[index];
    if (c.wire) c.wire->Close();
    if (!c.key.empty()) GiveSlot(c);
    connections_.erase(connections_.begin() + static_cast<long>(index));
}

std::vector<WebCallerArrival> WebFront::TakeCallers() {
    std::vector<WebCallerArrival> out;
    out.swap(arrived_);
    return out;
}

void WebFront::Stop() {
    while (!connections_.empty()) Drop(connections_.size() - 1);
    if (listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
    }
}

}  // namespace tqnode
