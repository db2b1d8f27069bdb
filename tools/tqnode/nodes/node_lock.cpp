#include "tools/tqnode/nodes/node_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/tqnode/base/files.h"

namespace tqnode {
namespace {

constexpr size_t kMaxFactsSize = 4096;  // what a reader takes from the file

struct flock WholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end, however long
    return lock;
}

// A lock file is a regular file; a symlink or anything else in its place is
// not followed or opened. -1 with errno kept from the failing call.
int OpenLockFile(const std::string& path, int flags, std::string& error) {
    int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
    if (fd < 0) {
        int why = errno;
        error = "cannot open " + path + ": " + std::strerror(why);
        errno = why;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::string OneLine(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

}  // namespace

std::string NodeLockPath(const std::string& bbsDir, int node) {
    return bbsDir + "/locks/node" + std::to_string(node) + ".lock";
}

std::string ServerLockPath(const std::string& bbsDir) { return bbsDir + "/locks/serve.lock"; }

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        Release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LockFile::Claim LockFile::TryClaim(const std::string& path, std::string& error) {
    Release();
    std::string dir = DirectoryOf(path);
    if (!MakeDirectories(dir)) {
        error = "cannot create " + dir + ": " + std::strerror(errno);
        return Claim::Failed;
    }
    int fd = OpenLockFile(path, O_RDWR | O_CREAT, error);
    if (fd < 0) return Claim::Failed;
    struct flock lock = WholeFile(F_WRLCK);
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        int why = errno;
        close(fd);
        if (why == EAGAIN || why == EACCES) return Claim::Held;
        error = "cannot lock " + path + ": " + std::strerror(why);
        return Claim::Failed;
    }
    fd_ = fd;
    // What an earlier holder said is no longer true.
    if (ftruncate(fd_, 0) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        Release();
        return Claim::Failed;
    }
    return Claim::Claimed;
}

bool LockFile::Describe(const LockFacts& facts, std::string& error) {
    if (fd_ < 0) {
        error = "the lock is not held";
        return false;
    }
    std::string text;
    for (const auto& [key, value] : facts) text += OneLine(key) + "=" + OneLine(value) + "\n";
    // The new text first, then the file cut to it: a reader never finds the
    // file empty in between.
    ssize_t n = pwrite(fd_, text.data(), text.size(), 0);
    if (n != static_cast<ssize_t>(text.size()) || ftruncate(fd_, static_cast<off_t>(text.size())) != 0) {
        error = std::string("cannot describe the lock's holder: ") + std::strerror(n < 0 ? errno : EIO);
        return false;
    }
    return true;
}

void LockFile::Release() {
    if (fd_ >= 0) {
        close(fd_);  // the lock goes with the last descriptor of the open file
        fd_ = -1;
    }
}

const std::string* LockStatus::Find(const std::string& key) const {
    for (const auto& [k, v] : facts)
        if (k == key) return &v;
    return nullptr;
}

bool ProbeLock(const std::string& path, LockStatus& status, std::string& error) {
    status = LockStatus{};
    int fd = OpenLockFile(path, O_RDONLY, error);
    if (fd < 0) {
        if (errno == ENOENT) {
            error.clear();
            return true;
        }
        return false;
    }
    struct flock lock = WholeFile(F_WRLCK);
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0) {
        error = "cannot test the lock " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    status.held = lock.l_type != F_UNLCK;
    if (status.held) {
        char buffer[kMaxFactsSize];
        ssize_t n = pread(fd, buffer, sizeof buffer, 0);
        std::string text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) break;  // a last line cut short by a write in progress
            std::string line = text.substr(start, end - start);
            size_t equals = line.find('=');
            if (equals != std::string::npos && equals > 0)
                status.facts.emplace_back(line.substr(0, equals), line.substr(equals + 1));
            start = end + 1;
        }
    }
    close(fd);
    return true;
}

}  // namespace tqnode
