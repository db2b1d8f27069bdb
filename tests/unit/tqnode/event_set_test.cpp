// The server's event set: what is watched is what the waits report, with
// its token, until it is watched for something else or forgotten; a number
// the system hands out again is the new file's. Real socket pairs, each
// made ready (or not) before the wait, which then looks without waiting.
#include "tools/tqnode/net/event_set.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tqnode {
namespace {

class EventSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(events_.Open(error)) << error;
    }
    void TearDown() override {
        for (int fd : open_) close(fd);
    }

    // A socket pair: [0] is waited on, [1] is the far end.
    std::pair<int, int> Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        open_.push_back(fds[0]);
        open_.push_back(fds[1]);
        return {fds[0], fds[1]};
    }
    void CloseFd(int fd) {
        close(fd);
        open_.erase(std::find(open_.begin(), open_.end(), fd));
    }
    static void Send(int fd) { ASSERT_EQ(write(fd, "x", 1), 1); }

    std::vector<EventSet::Ready> Look() {
        std::vector<EventSet::Ready> ready;
        std::string error;
        EXPECT_TRUE(events_.Wait(0, ready, error)) << error;
        return ready;
    }

    EventSet events_;
    std::vector<int> open_;
};

TEST_F(EventSetTest, ReportsWhatIsReadyWithItsToken) {
    auto [quiet, quietFar] = Pair();
    auto [busy, busyFar] = Pair();
    Send(busyFar);
    events_.Watch(quiet, EPOLLIN, 1);
    events_.Watch(busy, EPOLLIN, 2);
    auto ready = Look();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].fd, busy);
    EXPECT_EQ(ready[0].token, 2u);
    EXPECT_TRUE(ready[0].events & EPOLLIN);
    // Watched once, it stays watched, turn after turn.
    EXPECT_EQ(Look().size(), 1u);
}

TEST_F(EventSetTest, WhatIsWantedLastIsWhatCounts) {
    auto [fd, far] = Pair();
    Send(far);
    // Nothing wanted but a hang-up: the byte waiting does not count.
    events_.Watch(fd, 0, 7);
    EXPECT_TRUE(Look().empty());
    // Now for reading, under another token.
    events_.Watch(fd, EPOLLIN, 8);
    auto ready = Look();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].token, 8u);
    // Writable as well, when that is wanted too.
    events_.Watch(fd, EPOLLIN | EPOLLOUT, 8);
    ready = Look();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].events & (EPOLLIN | EPOLLOUT), uint32_t{EPOLLIN | EPOLLOUT});
}

TEST_F(EventSetTest, AHangUpCountsWithNothingWanted) {
    auto [fd, far] = Pair();
    events_.Watch(fd, 0, 3);
    EXPECT_TRUE(Look().empty());
    CloseFd(far);
    auto ready = Look();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_TRUE(ready[0].events & EPOLLHUP);
}

TEST_F(EventSetTest, AForgottenDescriptorIsNotWaitedOn) {
    auto [kept, keptFar] = Pair();
    auto [left, leftFar] = Pair();
    events_.Watch(kept, EPOLLIN, 1);
    events_.Watch(left, EPOLLIN, 2);
    Send(keptFar);
    Send(leftFar);
    events_.Forget(left, 9);  // not its token: someone else's
    EXPECT_EQ(Look().size(), 2u);
    events_.Forget(left, 2);
    auto ready = Look();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].token, 1u);
    EXPECT_EQ(events_.Size(), 1u);
    // Watched again later, it is waited on again.
    events_.Watch(left, EPOLLIN, 2);
    EXPECT_EQ(Look().size(), 2u);
}

// A descriptor closed, and its number handed out to a new file watched
// under its own token before the old one is forgotten: the new file is the
// one waited on, the old token's Forget leaves it alone, and a closed one
// is no error.
TEST_F(EventSetTest, ANumberHandedOutAgainIsTheNewFile) {
    auto [old, oldFar] = Pair();
    events_.Watch(old, EPOLLIN, 1);
    EXPECT_TRUE(Look().empty());
    CloseFd(old);
    CloseFd(oldFar);
    auto [fresh, freshFar] = Pair();
    ASSERT_EQ(fresh, old) << "the system gives the lowest free number";
    Send(freshFar);
    events_.Watch(fresh, EPOLLIN, 2);
    events_.Forget(old, 1);
    auto ready = Look();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].fd, fresh);
    EXPECT_EQ(ready[0].token, 2u);

    CloseFd(fresh);
    CloseFd(freshFar);
    EXPECT_TRUE(Look().empty());  // closed: epoll has let it go
    events_.Forget(fresh, 2);
    EXPECT_EQ(events_.Size(), 0u);
}

}  // namespace
}  // namespace tqnode
