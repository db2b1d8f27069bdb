// The descriptors the server's loop waits on, kept in the kernel (epoll)
// from one turn to the next. The loop says what it wants of a descriptor
// when that changes, not every turn: a wait then costs what is ready, and a
// turn costs what it handled, however many callers and doors sit idle.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tqnode {

class EventSet {
public:
    EventSet() = default;
    ~EventSet();
    EventSet(const EventSet&) = delete;
    EventSet& operator=(const EventSet&) = delete;

    bool Open(std::string& error);

    // From now on `fd` is waited on for `events` (EPOLLIN, EPOLLOUT,
    // EPOLLRDHUP; a hang-up and an error always count; 0: only those) and
    // reported with `token`. Costs a system call only when that changes. A
    // token stands for one file: a descriptor opened anew under a number
    // used before comes with a token of its own.
    void Watch(int fd, uint32_t events, uint32_t token);
    // `fd` is no longer waited on for `token` (a descriptor that has been
    // closed, or whose number is another file's now, is only forgotten).
    void Forget(int fd, uint32_t token);

    struct Ready {
        int fd;
        uint32_t events;
        uint32_t token;
    };
    // Waits up to `timeoutMs` (-1: no limit) for what is watched. The ready
    // ones are in `ready` (a few hundred at most; more are told next time).
    // False on an error other than EINTR.
    bool Wait(int timeoutMs, std::vector<Ready>& ready, std::string& error);

    size_t Size() const { return held_.size(); }

private:
    struct Held {
        uint32_t events;
        uint32_t token;
    };
    void Register(int fd, const Held& held, int operation);

    int epollFd_ = -1;
    std::unordered_map<int, Held> held_;
    std::vector<epoll_event> events_;
};

}  // namespace tqnode
