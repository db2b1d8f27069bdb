// Work off the loop: the user base opened and its threads started, jobs
// for a session on the user base's threads and the disk's, whose answers
// come back to the loop and find their session by id, and what the disk or
// the user base could not take tried again every little while.
#include "tools/tqnode/server/server_loop.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "tools/tqnode/base/log_text.h"

namespace tqnode::serving {
namespace {

constexpr int kUserBaseReaders = 2;  // lookups and checks' reads at once
// The user base's and the disk's threads run this much nicer than the loop
// (and less nice than the doors): short of CPU, the echo comes first.
constexpr int kWorkerNiceness = 5;
constexpr auto kRetryEvery = std::chrono::seconds(5);  // what the disk or the user base could not take, again

}  // namespace

// The user base and the threads that use it for the loop (their
// connections are opened here, one after another, before any thread starts:
// the first brings a file from before the current layout up to date, or
// refuses it with the reason), then the records of calls a server before
// this one could not store.
bool Server::OpenUserBase() {
    std::string error;
    if (!done_.Open(error) ||
        !users_.Open(dir_ + "/users.db", dir_ + "/unsaved", kUserBaseReaders, kWorkerNiceness, error)) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return false;
    }
    disk_.Start(1, kWorkerNiceness);
    // Made now: a disk that fills up later still has room for a record moved in.
    mkdir((dir_ + "/unsaved").c_str(), 0700);
    retrying_ = true;
    users_.Write([this](UserBase& base, UnsavedRecords& unsaved) -> DoneQueue::Done {
        std::vector<std::string> problems;
        unsaved.Load(problems);
        std::vector<UnsavedRecords::Dropped> dropped;
        std::string failed;
        unsaved.Store(base, 0, dropped, failed);
        bool left = !unsaved.Empty();
        return [this, problems, dropped, failed, left] {
            for (const std::string& p : problems) std::fprintf(stderr, "tqnode: %s\n", p.c_str());
            ReportUnsaved(dropped);
            if (left) std::fprintf(stderr, "tqnode: records of calls wait for the user base: %s\n", failed.c_str());
            unsavedKept_ = left;
            retrying_ = false;
            nextRetry_ = Clock::now() + kRetryEvery;
        };
    });
    return true;
}

Session* Server::FindSession(int id) {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second.get();
}

DoneQueue::Done Server::BackTo(int id, std::function<void(Session&)> then) {
    return [this, id, then = std::move(then)] {
        Session* s = FindSession(id);
        if (!s) return;
        --s->jobs;
        Touch(*s);
        if (then) then(*s);
    };
}

void Server::ReadFor(Session& s, std::function<std::function<void(Session&)>(UserBase&)> job) {
    ++s.jobs;
    users_.Read([this, id = s.id, job = std::move(job)](UserBase& base) { return BackTo(id, job(base)); });
}

void Server::WriteFor(Session& s, std::function<std::function<void(Session&)>(UserBase&, UnsavedRecords&)> job) {
    ++s.jobs;
    users_.Write([this, id = s.id, job = std::move(job)](UserBase& base, UnsavedRecords& unsaved) {
        return BackTo(id, job(base, unsaved));
    });
}

void Server::DiskFor(Session& s, std::function<std::function<void(Session&)>()> job) {
    ++s.jobs;
    disk_.Submit([this, id = s.id, job = std::move(job)] { return BackTo(id, job()); });
}

void Server::NodeLog(const std::string& path, const std::string& line) {
    if (path.empty()) return;
    disk_.Submit([this, path, line] {
        bool written = logAppends_.Append(path, line + "\n");
        return DoneQueue::Done([this, written] { logsBehind_ = !written; });
    });
}

// Lines of sessions.log and records of calls that could not be written
// (a full disk, a locked user base) are tried again every little while.
void Server::RetryBehind(Clock::time_point now) {
    if (now < nextRetry_ || (!logsBehind_ && !unsavedKept_)) return;
    nextRetry_ = now + kRetryEvery;
    if (logsBehind_) {
        disk_.Submit([this] {
            bool written = logAppends_.Retry();
            return [this, written] { logsBehind_ = !written; };
        });
    }
    if (unsavedKept_ && !retrying_) {
        retrying_ = true;
        users_.Write([this](UserBase& base, UnsavedRecords& unsaved) -> DoneQueue::Done {
            std::vector<UnsavedRecords::Dropped> dropped;
            std::string failed;
            unsaved.Store(base, 0, dropped, failed);
            bool left = !unsaved.Empty();
            return [this, dropped, left] {
                ReportUnsaved(dropped);
                unsavedKept_ = left;
                retrying_ = false;
            };
        });
    }
}

// What became of records of calls kept for later: on standard error, since
// the node's log has moved on by then.
void Server::ReportUnsaved(const std::vector<UnsavedRecords::Dropped>& dropped) {
    for (const UnsavedRecords::Dropped& d : dropped) {
        const char* what = d.why == UnsavedRecords::Dropped::Why::Stored ? "is stored now"
                           : d.why == UnsavedRecords::Dropped::Why::AccountGone
                               ? "is not stored: the account is no longer in the user base"
                               : "is dropped: a later call of the user is stored";
        std::fprintf(stderr, "tqnode: the record of the call of %s (id %lld) on node %d that ended %s %s\n",
                     Quoted(d.call.userName).c_str(), static_cast<long long>(d.call.userId), d.call.node,
                     LocalTime(d.call.endedAt, kLogTimeFormat).c_str(), what);
    }
}

}  // namespace tqnode::serving
