// TCP lines: listen:ADDRESS:PORT waits for one caller before the program
// runs, connect:HOST:PORT calls out.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/host/serial_line_backends.h"
#include "platform/host/serial_line_stream.h"
#include "platform/host/socket_address.h"

namespace hostpc::serial {

namespace {

// Called from OpenListen once the listener is bound, just before it blocks in accept4; null means
// nobody is told.
ListenObserver gListenObserver = nullptr;
void* gListenContext = nullptr;

// getaddrinfo takes an IPv6 literal without its brackets: "[::1]" becomes "::1", while "localhost"
// passes unchanged.
std::string HostForName(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// Blocks until one caller has connected. Returns the connection, or -1 on failure.
int OpenListen(const LineSpec& spec, uint8_t comNumber, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string host = HostForName(spec.host);
    // A null host together with AI_PASSIVE gives the wildcard address, so an empty host listens on
    // all interfaces.
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), spec.port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot listen on " + spec.host + ":" + spec.port + ": " + gai_strerror(rc);
        return -1;
    }
    int listener = -1;
    // Stops at the first address that can be bound. A failed earlier address may leave its text in
    // `error` even when a later one works, so success is judged by the descriptor alone.
    for (addrinfo* a = found; a && listener < 0; a = a->ai_next) {
        listener = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (listener < 0) continue;
        int one = 1;
        // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(listener, a->ai_addr, a->ai_addrlen) != 0 || listen(listener, 1) != 0) {
            error = "cannot listen on " + spec.host + ":" + spec.port + ": " + ErrnoText();
            close(listener);
            listener = -1;
        }
    }
    freeaddrinfo(found);
    if (listener < 0) return -1;

    uint16_t port = 0;
    const std::string where = BoundAddressText(listener, port);
    std::fprintf(stderr, "HOSTPC_%s: waiting for a caller on %s\n", ComName(comNumber).c_str(), where.c_str());
    std::fflush(stderr);
    // listen has already been called, so a caller that connects from here on is queued until
    // accept4 takes it.
    if (gListenObserver) gListenObserver(port, gListenContext);

    int connection = -1;
    do {
        connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (connection < 0 && errno == EINTR);
    if (connection < 0) error = "accept failed: " + ErrnoText();
    // The line has one caller for its whole life; with the listener closed, later ones are
    // refused.
    close(listener);
    return connection;
}

int OpenConnect(const LineSpec& spec, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string host = HostForName(spec.host);
    int rc = getaddrinfo(host.c_str(), spec.port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot reach " + spec.host + ":" + spec.port + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        int c;
        do {
            c = connect(fd, a->ai_addr, a->ai_addrlen);
        } while (c != 0 && errno == EINTR);
        if (c != 0) {
            error = "cannot connect to " + spec.host + ":" + spec.port + ": " + ErrnoText();
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

// The write schedule already gathers bytes, so Nagle's algorithm would only hold back echoes.
// Non-blocking mode is set here, after accept4 or connect, because those are meant to wait.
void TuneSocket(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// Set this before OpenSocketLine, which looks at the observer only while it opens a listening
// line.
void SetListenObserver(ListenObserver observer, void* context) {
    gListenObserver = observer;
    gListenContext = context;
}

// Returns null when no connection was made. `ownsFd` keeps its default of true, so the StreamLine
// closes the socket when the line ends.
std::unique_ptr<LineTransport> OpenSocketLine(const LineSpec& spec, uint8_t comNumber, std::string& error) {
    StreamLine::Options options;
    options.name = ComName(comNumber);
    options.telnet = spec.telnet;
    options.isSocket = true;
    // Answering a call, we are the telnet server; calling out, the client.
    options.telnetServer = spec.kind == LineKind::kListen;
    options.fd = spec.kind == LineKind::kListen ? OpenListen(spec, comNumber, error) : OpenConnect(spec, error);
    if (options.fd < 0) return nullptr;
    TuneSocket(options.fd);
    return std::make_unique<StreamLine>(options);
}

}  // namespace hostpc::serial
