/*
 * Keeps the door records of ended calls until the user base takes them, both as files in dir_ and
 * in the list calls_. Load fills the list from files left there, Keep adds a call, Store offers
 * the calls to the UserBase, and Supersede discards a user's calls. Store and Supersede let go of
 * a call through Drop, which removes its file and its list entry together.
 */
#include "tools/tqnode/accounts/unsaved_records.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/host/cp437.h"
#include "tools/tqnode/base/files.h"

namespace tqnode {
namespace {

// call-<ended, Unix time>-<sequence>-user<id>-node<n>.tqdoor: in name order,
// the order the calls ended.
std::string FileName(const UnsavedRecords::Call& call, unsigned sequence) {
    char name[96];
    // The zero padding makes text order match number order: a call ended at 1700000000 with
    // sequence 7, user 12 and node 3 becomes call-1700000000-0007-user12-node3.tqdoor. The
    // sequence tells apart calls that ended in the same second.
    std::snprintf(name, sizeof name, "call-%010lld-%04u-user%" PRId64 "-node%d.tqdoor",
                  static_cast<long long>(call.endedAt), sequence % 10000, call.userId, call.node);
    return name;
}

bool ParseFileName(const std::string& name, UnsavedRecords::Call& call) {
    long long ended = 0;
    unsigned sequence = 0;
    int64_t id = 0;
    int node = 0, used = 0;
    // %n stores how many characters were read and does not count towards the 4. It stays 0 when
    // the suffix does not match, and falls short of the name's length when more text follows; both
    // are refused.
    if (std::sscanf(name.c_str(), "call-%lld-%u-user%" SCNd64 "-node%d.tqdoor%n", &ended, &sequence, &id, &node,
                    &used) != 4 ||
        static_cast<size_t>(used) != name.size() || id <= 0)
        return false;
    call.endedAt = static_cast<time_t>(ended);
    call.userId = id;
    call.node = node;
    return true;
}

std::string NameInRecord(const DoorInfo& record) {
    return hostpc::Cp437ToUtf8(
        std::string(reinterpret_cast<const char*>(record.userName().chars), record.userName().length));
}

}  // namespace

void UnsavedRecords::Load(std::vector<std::string>& problems) {
    DIR* dir = opendir(dir_.c_str());
    if (!dir) return;  // none kept
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        const std::string suffix = ".tqdoor";  // not a copy half made (.tmp) when the server ended
        if (name.rfind("call-", 0) == 0 && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        Call call;
        std::string bytes;
        call.path = dir_ + "/" + name;
        // The size must be exactly kSize, as the copy below fills the whole record from these
        // bytes.
        if (!ParseFileName(name, call) || !ReadWholeFile(call.path, bytes) || bytes.size() != DoorInfo::kSize) {
            problems.push_back(call.path + " is no record of a call kept by tqnode; it is left as it is");
            continue;
        }
        std::memcpy(call.record.bytes, bytes.data(), DoorInfo::kSize);
        call.userName = NameInRecord(call.record);
        calls_.push_back(std::move(call));
    }
}

// The call joins calls_ even when no file could be made for it, its path then being as it came in,
// so that Store can still write it while this object lives.
std::string UnsavedRecords::Keep(Call call, const std::string& dropFilePath) {
    if (call.userName.empty()) call.userName = NameInRecord(call.record);
    mkdir(dir_.c_str(), 0700);
    std::string path = dir_ + "/" + FileName(call, sequence_++);
    if (WriteFileAtomically(path, call.record.bytes, DoorInfo::kSize)) {
        call.path = path;
    } else if (!dropFilePath.empty() && rename(dropFilePath.c_str(), path.c_str()) == 0) {
        // No room for a copy: the drop file itself, which takes none.
        call.path = path;
    }
    calls_.push_back(call);
    return call.path;
}

bool UnsavedRecords::HasFor(int64_t userId) const {
    return std::any_of(calls_.begin(), calls_.end(), [userId](const Call& c) { return c.userId == userId; });
}

// Erasing moves the later calls down by one, so `index` then names the next call; that is why the
// loops in Store and Supersede do not step on after a Drop. The call is moved into `done` before
// its entry goes.
void UnsavedRecords::Drop(size_t index, Dropped::Why why, std::vector<Dropped>& done) {
    if (!calls_[index].path.empty()) unlink(calls_[index].path.c_str());
    done.push_back({std::move(calls_[index]), why});
    calls_.erase(calls_.begin() + static_cast<long>(index));
}

// Offers the calls of `userId`, or of every user when it is 0, in list order. The first failure
// ends the run: that call and those after it stay for another try, while `done` already holds the
// ones dropped before it.
bool UnsavedRecords::Store(UserBase& base, int64_t userId, std::vector<Dropped>& done, std::string& error) {
    for (size_t i = 0; i < calls_.size();) {
        Call& call = calls_[i];
        if (userId != 0 && call.userId != userId) {
            ++i;
            continue;
        }
        UserBase::Outcome outcome = base.StoreSessionEnd(call.userId, call.userName, call.record, error);
        if (outcome == UserBase::Outcome::Failed) return false;
        Drop(i, outcome == UserBase::Outcome::Done ? Dropped::Why::Stored : Dropped::Why::AccountGone, done);
    }
    return true;
}

// Drops the user's calls without storing them; the calls of other users keep their order.
void UnsavedRecords::Supersede(int64_t userId, std::vector<Dropped>& done) {
    for (size_t i = 0; i < calls_.size();) {
        if (calls_[i].userId == userId) Drop(i, Dropped::Why::OutOfDate, done);
        else ++i;
    }
}

}  // namespace tqnode
