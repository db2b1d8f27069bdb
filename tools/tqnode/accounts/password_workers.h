// Password hashing away from the server's loop: Argon2id takes a tenth of
// a second and 64 MiB on purpose, which the loop cannot wait for with other
// callers and doors on it. A few threads take jobs from a queue; results
// wait in a list, and an eventfd the loop polls says there are some.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/tqnode/accounts/password.h"

namespace tqnode {

class PasswordWorkers {
public:
    PasswordWorkers() = default;
    ~PasswordWorkers();
    PasswordWorkers(const PasswordWorkers&) = delete;
    PasswordWorkers& operator=(const PasswordWorkers&) = delete;

    // Starts `threads` workers. False with a message when it cannot.
    bool Start(int threads, std::string& error);

    struct Job {
        uint64_t ticket = 0;  // the caller's, returned with the result
        enum class Kind {
            Verify,  // password against storedHash; with no storedHash the
                     // password is hashed anyway, so the answer takes as long
            Hash,    // a new hash of password
        } kind = Kind::Verify;
        std::optional<std::string> storedHash;
        Secret password;
    };
    struct Result {
        uint64_t ticket = 0;
        Job::Kind kind = Job::Kind::Verify;
        bool ok = false;   // Verify: the password is right; Hash: hash made
        std::string hash;  // Hash: the new hash
    };

    void Submit(Job job);

    // Readable while results wait.
    int Fd() const { return eventFd_; }

    std::vector<Result> TakeResults();

    // Jobs queued or running.
    size_t Busy();

private:
    void Work();

    int eventFd_ = -1;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::vector<Result> results_;
    size_t running_ = 0;
    bool stopping_ = false;
};

}  // namespace tqnode
