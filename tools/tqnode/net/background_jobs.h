// Work that must not wait on the server's loop (a disk that is slow or full,
// a database another program holds locked) done on threads of its own. A job
// runs on a worker and gives back what the loop is to do with its outcome;
// those continuations wait in a DoneQueue, whose eventfd the loop polls, and
// run on the loop, one after another, so that nothing the loop owns is ever
// touched from a worker. The password workers (accounts/) are the same idea
// kept to their one kind of job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tqnode {

// What finished jobs left for the loop. Several pools may share one.
class DoneQueue {
public:
    using Done = std::function<void()>;

    DoneQueue() = default;
    ~DoneQueue();
    DoneQueue(const DoneQueue&) = delete;
    DoneQueue& operator=(const DoneQueue&) = delete;

    bool Open(std::string& error);
    // Readable while continuations wait.
    int Fd() const { return eventFd_; }

    // From any thread.
    void Put(Done done);
    // On the loop: runs what waits, in the order it came. True when any ran.
    bool RunAll();

private:
    int eventFd_ = -1;
    std::mutex mutex_;
    std::vector<Done> waiting_;
};

// Threads taking jobs from one queue, in the order given (with one thread,
// one after another: the order of the effects is the order of the jobs).
class BackgroundJobs {
public:
    using Done = DoneQueue::Done;
    using Job = std::function<Done()>;  // on a worker; an empty Done: nothing for the loop

    explicit BackgroundJobs(DoneQueue& done) : done_(done) {}
    ~BackgroundJobs();
    BackgroundJobs(const BackgroundJobs&) = delete;
    BackgroundJobs& operator=(const BackgroundJobs&) = delete;

    // Starts `threads` workers; they take no signals (those are the loop's)
    // and run `niceness` nicer than the thread that starts them: on a
    // machine short of CPU, the loop, which people wait on, goes first.
    void Start(int threads, int niceness = 0);
    void Submit(Job job);
    // Jobs queued or running.
    size_t Busy();
    // Waits until no job is queued or running (for the end of the server,
    // when the loop no longer runs).
    void WaitIdle();

private:
    void Work(int niceness);

    DoneQueue& done_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<Job> jobs_;
    size_t running_ = 0;
    bool stopping_ = false;
};

}  // namespace tqnode
