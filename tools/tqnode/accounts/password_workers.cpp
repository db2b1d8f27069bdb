/*
 * Runs password hashes and checks on a pool of threads: Submit queues a job, Work computes it with
 * the mutex released, and TakeResults empties the list of results. The mutex guards the queue, the
 * results, the running count and the stop flag; the eventfd tells the polling loop that results
 * wait. Start makes that eventfd and the threads, so it comes first.
 */
#include "tools/tqnode/accounts/password_workers.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tqnode {

// A worker finishes the job it is on, but jobs still queued are dropped, as Work looks at
// stopping_ first. The eventfd is closed after the joins because a finishing worker still writes
// to it.
PasswordWorkers::~PasswordWorkers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    if (eventFd_ >= 0) close(eventFd_);
}

bool PasswordWorkers::Start(int threads, std::string& error) {
    eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (eventFd_ < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    // The workers take no signals: those are the loop's (its signal pipe).
    sigset_t all, before;
    sigfillset(&all);
    // A new thread inherits its creator's mask, so blocking before the threads start leaves no
    // moment in which one could take a signal.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return true;
}

void PasswordWorkers::Submit(Job job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

std::vector<PasswordWorkers::Result> PasswordWorkers::TakeResults() {
    uint64_t count;
    // One read resets the counter however many results were signalled. It comes before the swap:
    // the other way round, a result added in between would lose its wake-up and sit unseen until
    // the next one.
    ssize_t ignored = read(eventFd_, &count, sizeof count);
    (void)ignored;
    std::vector<Result> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(results_);
    return taken;
}

size_t PasswordWorkers::Busy() {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size() + running_;
}

void PasswordWorkers::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        lock.unlock();
        Result result;
        result.ticket = job.ticket;
        result.kind = job.kind;
        if (job.kind == Job::Kind::Hash) {
            auto hash = HashPassword(job.password);
            result.ok = hash.has_value();
            if (hash) result.hash = *hash;
        } else if (job.storedHash) {
            result.ok = VerifyPassword(*job.storedHash, job.password);
        } else {
            (void)HashPassword(job.password);  // as long as a verify, and never right
        }
        job.password.Clear();
        lock.lock();
        --running_;
        results_.push_back(std::move(result));
        uint64_t one = 1;
        ssize_t ignored = write(eventFd_, &one, sizeof one);
        (void)ignored;
    }
}

}  // namespace tqnode
