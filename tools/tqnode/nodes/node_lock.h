// Who holds a node of a BBS directory, and who serves the directory: a lock
// file each (DIR/locks/node<N>.lock, DIR/locks/serve.lock), locked with an
// open-file-description lock (fcntl F_OFD_SETLK). The kernel drops the lock
// when the last descriptor of its open file goes, so a holder that crashes
// or is killed frees what it held; nothing is ever left to clean up by hand.
// The lock passes to a child that inherits the descriptor (the door keeps
// its node while it runs, even if the server that started it is gone).
//
// While it holds the lock, the holder may describe itself in the file
// (key=value lines: pid, program, user, since...), for `tqnode nodes` and
// `tqnode console`. A file nobody holds says nothing: its old contents are
// ignored.
//
// Used by `tqnode serve` (the server's lock, then a node for each caller who
// has logged in), `tqnode door32` (the node of its door32.sys) and the
// sysop's commands that look at nodes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tqnode {

using LockFacts = std::vector<std::pair<std::string, std::string>>;

std::string NodeLockPath(const std::string& bbsDir, int node);
std::string ServerLockPath(const std::string& bbsDir);

class LockFile {
public:
    LockFile() = default;
    ~LockFile() { Release(); }
    LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    LockFile& operator=(LockFile&& other) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    enum class Claim {
        Claimed,  // held by this object now
        Held,     // someone else holds it
        Failed,   // the file cannot be made or locked; `error` says why
    };
    // Takes the lock at `path` without waiting, making its directory and file
    // when missing. Releases what this object held before.
    Claim TryClaim(const std::string& path, std::string& error);

    bool Held() const { return fd_ >= 0; }

    // The locked file's descriptor (close-on-exec): a child that should keep
    // the lock while it runs gets a copy without close-on-exec.
    int Fd() const { return fd_; }

    // Replaces what the file says about its holder. Keys and values must
    // not hold newlines ('=' is allowed in values); others are replaced by
    // a blank.
    bool Describe(const LockFacts& facts, std::string& error);

    // Frees the lock (unless a child still has the file open).
    void Release();

private:
    int fd_ = -1;
};

struct LockStatus {
    bool held = false;
    LockFacts facts;  // what the holder said; empty when not held

    const std::string* Find(const std::string& key) const;
};

// Looks at a lock without taking it. A missing file is a free lock. False
// with a message when the file cannot be read.
bool ProbeLock(const std::string& path, LockStatus& status, std::string& error);

}  // namespace tqnode
