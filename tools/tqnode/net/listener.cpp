#include "tools/tqnode/net/listener.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tqnode {

bool SplitListenAddress(const std::string& address, std::string& host, std::string& port, std::string& problem) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        problem = "takes ADDR:PORT";
        return false;
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Digits only: the resolver would take 99999 and keep its low 16 bits.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(port) > 65535) {
        problem = "takes a port from 0 to 65535 after the colon";
        return false;
    }
    return true;
}

int ListenOn(const std::string& address, std::string& error) {
    std::string host, port, problem;
    if (!SplitListenAddress(address, host, port, problem)) {
        error = "--listen " + problem + ", got \"" + address + "\"";
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        error = "cannot listen on " + address + ": " + gai_strerror(rc);
        return -1;
    }
    int listenFd = -1;
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 512) == 0) {
            listenFd = fd;
            break;
        }
        close(fd);
    }
    int saved = errno;
    freeaddrinfo(found);
    if (listenFd < 0) error = "cannot listen on " + address + ": " + std::strerror(saved);
    return listenFd;
}

std::optional<AcceptedCaller> AcceptCaller(int listenFd, AcceptFailure& failure) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {  // EAGAIN, or a connection that went before it was taken, or no descriptor left
        failure = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM
                      ? AcceptFailure::OutOfDescriptors
                      : AcceptFailure::NothingWaiting;
        return std::nullopt;
    }
    char host[NI_MAXHOST] = "?", service[NI_MAXSERV] = "?";
    getnameinfo(reinterpret_cast<sockaddr*>(&from), length, host, sizeof host, service, sizeof service,
                NI_NUMERICHOST | NI_NUMERICSERV);
    return AcceptedCaller{fd, host, std::string(host) + ":" + service};
}

}  // namespace tqnode
