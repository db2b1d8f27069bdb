// The user base away from the server's loop: every lookup, login and record
// of the server is a job on a thread with a connection of its own, and what
// it found comes back to the loop as a continuation (net/background_jobs.h).
// A lookup never waits for a disk on the loop, and a base that another
// program holds locked (a sysop's sqlite3 shell in a transaction) delays
// only the logins and records that need to write, never a caller's echo.
//
// Reads go to a few threads of their own: in WAL mode a reader is never
// kept waiting by a writer, so a lookup is not held up behind a login that
// waits for a lock. Writes go to one thread, one after another in the order
// given, which also keeps the records that could not be stored
// (unsaved_records.h). Every job may wait for a lock for as long as the
// user base's wait (kUserBaseWait) from when it was given, not from when
// its turn came: writes queued behind one that waits all give up together.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/tqnode/accounts/unsaved_records.h"
#include "tools/tqnode/accounts/user_base.h"
#include "tools/tqnode/net/background_jobs.h"

namespace tqnode {

constexpr auto kUserBaseWait = std::chrono::seconds(10);

class UserBaseWorkers {
public:
    using Done = DoneQueue::Done;
    using ReadJob = std::function<Done(UserBase& base)>;
    using WriteJob = std::function<Done(UserBase& base, UnsavedRecords& unsaved)>;

    explicit UserBaseWorkers(DoneQueue& done) : readers_(done), writer_(done) {}

    // Opens `readers` connections for reading and one for writing to the
    // database at `path` and starts a thread for each, `niceness` nicer than
    // the caller; kept records live in `unsavedDir`. False with a message
    // when a connection cannot be made.
    bool Open(const std::string& path, const std::string& unsavedDir, int readers, int niceness,
              std::string& error);

    void Read(ReadJob job);
    void Write(WriteJob job);

    size_t Busy() { return readers_.Busy() + writer_.Busy(); }
    // Waits until every job given has run (the end of the server).
    void WaitIdle();

private:
    // A reader's connection: there is one for each reader thread, so a job
    // always finds one free.
    UserBase* TakeReader();
    void GiveReader(UserBase* base);

    // The connections outlive the threads that use them (members go in the
    // reverse of this order).
    std::mutex readersMutex_;
    std::vector<std::unique_ptr<UserBase>> readerBases_;
    std::vector<UserBase*> freeReaders_;
    std::unique_ptr<UserBase> writerBase_;
    UnsavedRecords unsaved_;  // the writer's alone
    BackgroundJobs readers_;
    BackgroundJobs writer_;
};

}  // namespace tqnode
