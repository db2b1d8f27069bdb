// The server's listening socket and the callers it accepts.
#pragma once

#include <optional>
#include <string>

namespace tqnode {

// Splits "ADDR:PORT" (an IPv6 address in brackets; ":PORT" with an empty
// host) into its host and its port, a whole number from 0 to 65535. False
// with the reason otherwise.
bool SplitListenAddress(const std::string& address, std::string& host, std::string& port, std::string& problem);

// Listens on "ADDR:PORT" (an IPv6 address in brackets; port 0 picks a free
// one), non-blocking; ":PORT" listens on every address, IPv4 and IPv6, on
// one dual-stack socket. The descriptor, or -1 with a message in `error`.
int ListenOn(const std::string& address, std::string& error);

struct AcceptedCaller {
    int fd = -1;       // non-blocking, close-on-exec
    std::string host;  // the address, numeric
    std::string peer;  // ADDR:PORT, numeric
};

// Why AcceptCaller gave none: nothing waiting, or this process is out of
// descriptors (the listener stays readable then: stop polling it a while).
enum class AcceptFailure { NothingWaiting, OutOfDescriptors };

// The next waiting connection; none when the queue is empty (or the
// connection went before it was taken).
std::optional<AcceptedCaller> AcceptCaller(int listenFd, AcceptFailure& failure);

}  // namespace tqnode
