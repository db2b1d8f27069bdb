// The descriptors the server's loop waits on, kept in the kernel from one
// turn to the next (epoll). Each turn the loop names every descriptor with
// what it wants of it and a token; only what changed since the last turn
// reaches the kernel, descriptors not named again are dropped, and a wait
// costs what is ready rather than everything held. With a few hundred
// callers and doors, building and scanning a poll list every turn was a
// good part of the server's time.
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

    // This turn, `fd` is waited on for `events` (EPOLLIN, EPOLLOUT,
    // EPOLLRDHUP; a hang-up and an error always count) and reported with
    // `token`. Events 0: only a hang-up or an error. A token stands for one
    // file: a descriptor opened anew under a number used before comes with
    // a token of its own.
    void Want(int fd, uint32_t events, uint32_t token);

    struct Ready {
        int fd;
        uint32_t events;
        uint32_t token;
    };
    // Ends the turn: drops what was not named since the last Wait, then
    // waits up to `timeoutMs` (-1: no limit) for one of the rest. The
    // ready ones are in `ready`. False on an error other than EINTR.
    bool Wait(int timeoutMs, std::vector<Ready>& ready, std::string& error);

    size_t Size() const { return held_.size(); }

private:
    struct Held {
        uint32_t events;
        uint32_t token;
        uint64_t turn;  // the last turn that named it
    };
    void Register(int fd, const Held& held, int operation);

    int epollFd_ = -1;
    uint64_t turn_ = 1;
    std::unordered_map<int, Held> held_;
    std::vector<epoll_event> events_;
};

}  // namespace tqnode
