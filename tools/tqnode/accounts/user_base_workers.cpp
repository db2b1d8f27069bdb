/*
 * Runs each user base job on a background thread, with an open connection and the moment the job
 * was given. A read borrows a connection from a mutex-guarded free list for the length of the job;
 * writes share one connection and the kept records, which need no lock because a single thread
 * uses them. Open must succeed before any job is given.
 */
#include "tools/tqnode/accounts/user_base_workers.h"

namespace tqnode {
namespace {

using Clock = std::chrono::steady_clock;

// What is left of the wait of a job given at `given`.
std::chrono::milliseconds WaitLeft(Clock::time_point given) {
    // A job given 4 s ago has 6000 ms left; one given 12 s ago would come to -2000 ms and gets 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(given + kUserBaseWait - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

bool UserBaseWorkers::Open(const std::string& path, const std::string& unsavedDir, int readers, int niceness,
                           std::string& error) {
    for (int i = 0; i < readers; ++i) {
        auto base = std::make_unique<UserBase>();
        if (!base->Open(path, error)) return false;
        freeReaders_.push_back(base.get());
        readerBases_.push_back(std::move(base));
    }
    writerBase_ = std::make_unique<UserBase>();
    if (!writerBase_->Open(path, error)) return false;
    unsaved_.SetDirectory(unsavedDir);
    // Threads start last, so a connection that fails to open returns with none running.
    readers_.Start(readers, niceness);
    writer_.Start(1, niceness);
    return true;
}

UserBase* UserBaseWorkers::TakeReader() {
    std::lock_guard<std::mutex> lock(readersMutex_);
    UserBase* base = freeReaders_.back();
    freeReaders_.pop_back();
    return base;
}

void UserBaseWorkers::GiveReader(UserBase* base) {
    std::lock_guard<std::mutex> lock(readersMutex_);
    freeReaders_.push_back(base);
}

void UserBaseWorkers::Read(ReadJob job) {
    Clock::time_point given = Clock::now();
    readers_.Submit([this, given, job = std::move(job)] {
        UserBase* base = TakeReader();
        // Set for each job, as the connection still carries the timeout of the job before.
        base->SetBusyTimeout(WaitLeft(given));
        Done done = job(*base);
        GiveReader(base);
        return done;
    });
}

void UserBaseWorkers::Write(WriteJob job) {
    Clock::time_point given = Clock::now();
    writer_.Submit([this, given, job = std::move(job)] {
        writerBase_->SetBusyTimeout(WaitLeft(given));
        return job(*writerBase_, unsaved_);
    });
}

void UserBaseWorkers::WaitIdle() {
    readers_.WaitIdle();
    writer_.WaitIdle();
}

}  // namespace tqnode
