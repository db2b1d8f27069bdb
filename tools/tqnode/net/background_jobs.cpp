/*
 * Runs jobs on worker threads and hands their continuations to the thread that calls RunAll.
 * Submit queues a job, Work runs it without the lock and passes the result to DoneQueue::Put,
 * which wakes the poller through the eventfd. Each class guards its queue with its own mutex, and
 * neither runs foreign code while holding it.
 */
#include "tools/tqnode/net/background_jobs.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tqnode {

DoneQueue::~DoneQueue() {
    if (eventFd_ >= 0) close(eventFd_);
}

bool DoneQueue::Open(std::string& error) {
    eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventFd_ < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void DoneQueue::Put(Done done) {
    if (!done) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.push_back(std::move(done));
    }
    uint64_t one = 1;
    ssize_t ignored = write(eventFd_, &one, sizeof one);
    (void)ignored;
}

bool DoneQueue::RunAll() {
    uint64_t count;
    // Resets the eventfd before the queue is taken: a Put that comes later signals again, whereas
    // the reverse order could swallow its wakeup.
    ssize_t ignored = read(eventFd_, &count, sizeof count);
    (void)ignored;
    std::vector<Done> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock is released before the continuations run, so one may call Put itself; what it
        // adds waits for the next RunAll.
        taken.swap(waiting_);
    }
    for (Done& done : taken) done();
    return !taken.empty();
}

BackgroundJobs::~BackgroundJobs() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Jobs already running finish first; those still queued are dropped, as Work checks stopping_
    // before the queue.
    for (std::thread& t : threads_) t.join();
}

void BackgroundJobs::Start(int threads, int niceness) {
    sigset_t all, before;
    sigfillset(&all);
    // New threads inherit the signal mask, so it is blocked before they exist and restored
    // afterwards.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this, niceness] { Work(niceness); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void BackgroundJobs::Submit(Job job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

size_t BackgroundJobs::Busy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size() + running_;
}

void BackgroundJobs::WaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
}

void BackgroundJobs::Work(int niceness) {
    if (niceness > 0) {
        // On Linux a thread has a niceness of its own.
        errno = 0;
        // -1 is also a valid niceness, so only errno, cleared beforehand, tells a failure.
        int now = getpriority(PRIO_PROCESS, 0);
        if (errno == 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(19, now + niceness));
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        lock.unlock();
        Done done = job();
        job = nullptr;  // what it held goes before the loop hears of it
        // Put comes before running_ drops, so once WaitIdle returns, the continuations of finished
        // jobs are already queued.
        done_.Put(std::move(done));
        lock.lock();
        --running_;
        if (jobs_.empty() && running_ == 0) idle_.notify_all();
    }
}

}  // namespace tqnode
