#include "tools/tqnode/net/event_set.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tqnode {
namespace {

constexpr size_t kReadyAtOnce = 256;

}  // namespace

EventSet::~EventSet() {
    if (epollFd_ >= 0) close(epollFd_);
}

bool EventSet::Open(std::string& error) {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) {
        error = std::string("epoll_create1: ") + std::strerror(errno);
        return false;
    }
    events_.resize(kReadyAtOnce);
    return true;
}

// epoll forgets a descriptor once its file is closed, and a number handed
// out again is a new file: a change that finds the number unknown adds it,
// an addition that finds it known changes it.
void EventSet::Register(int fd, const Held& held, int operation) {
    epoll_event event{};
    event.events = held.events;
    event.data.u64 = static_cast<uint64_t>(static_cast<uint32_t>(fd)) << 32 | held.token;
    if (epoll_ctl(epollFd_, operation, fd, &event) == 0) return;
    if (operation == EPOLL_CTL_MOD && errno == ENOENT) epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
    else if (operation == EPOLL_CTL_ADD && errno == EEXIST) epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event);
}

void EventSet::Watch(int fd, uint32_t events, uint32_t token) {
    auto [it, added] = held_.try_emplace(fd, Held{events, token});
    Held& held = it->second;
    if (added) {
        Register(fd, held, EPOLL_CTL_ADD);
        return;
    }
    if (held.events == events && held.token == token) return;
    held = Held{events, token};
    Register(fd, held, EPOLL_CTL_MOD);
}

void EventSet::Forget(int fd, uint32_t token) {
    auto it = held_.find(fd);
    if (it == held_.end() || it->second.token != token) return;  // the number is another file's now
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);  // fails harmlessly for a closed descriptor
    held_.erase(it);
}

bool EventSet::Wait(int timeoutMs, std::vector<Ready>& ready, std::string& error) {
    ready.clear();
    int n = epoll_wait(epollFd_, events_.data(), static_cast<int>(events_.size()), timeoutMs);
    if (n < 0) {
        if (errno == EINTR) return true;
        error = std::string("epoll_wait: ") + std::strerror(errno);
        return false;
    }
    for (int i = 0; i < n; ++i) {
        const epoll_event& event = events_[static_cast<size_t>(i)];
        uint32_t token = static_cast<uint32_t>(event.data.u64);
        int fd = static_cast<int>(event.data.u64 >> 32);
        // A file closed meanwhile whose number has gone to another: not this one's news.
        auto it = held_.find(fd);
        if (it == held_.end() || it->second.token != token) continue;
        ready.push_back({fd, event.events, token});
    }
    return true;
}

}  // namespace tqnode
