// DOS file services over POSIX.
//
// A DOS path names drive C: (the only drive), whose root is the directory
// HOSTPC_DRIVE_C names. "C:\BBS\CONFIG.7" and "\BBS\CONFIG.7" are both
// <drive C>/BBS/CONFIG.7 with every component matched without regard to
// case (an exact match first); a path without a leading backslash is taken
// from the process's current directory. Handles are numbered from 5, as the
// first free DOS handle after the five standard ones, up to 20 in all.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host/machine.h"
#include "platform/host/virtual_pc.h"
#include "platform/platform.h"

namespace hostpc {
namespace {

// DOS error numbers.
constexpr uint16_t kOk = 0;
constexpr uint16_t kInvalidFunction = 1;
constexpr uint16_t kFileNotFound = 2;
constexpr uint16_t kPathNotFound = 3;
constexpr uint16_t kNoHandleFree = 4;
constexpr uint16_t kAccessDenied = 5;
constexpr uint16_t kInvalidHandle = 6;
constexpr uint16_t kInvalidAccessCode = 12;

constexpr int kHandleCount = 20;
constexpr int kFirstFileHandle = 5;
constexpr uint8_t kAccessMask = 0x07;
constexpr uint8_t kAccessRead = 0, kAccessWrite = 1, kAccessReadWrite = 2;

struct OpenFile {
    int fd = -1;
    bool canRead = false;
    bool canWrite = false;
};

struct Files {
    std::string driveC = "/";
    int64_t diskFree = -1;  // bytes the disk still takes; -1: no limit beyond the real one
    OpenFile handles[kHandleCount];
};

Files& F() {
    static Files files;
    return files;
}

// The result of mapping a DOS path.
struct Mapped {
    uint16_t error = kOk;  // kPathNotFound when a directory on the way is missing
    std::string hostPath;  // when the last component exists: its real name
    bool exists = false;   // the last component was found
};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Finds `name` in directory `dir`: the exact name first, then a name that
// differs only in case. Gives the real name, or false.
bool FindEntry(const std::string& dir, const std::string& name, std::string& real) {
    struct stat st{};
    std::string exact = dir + "/" + name;
    if (lstat(exact.c_str(), &st) == 0) {
        real = name;
        return true;
    }
    DIR* d = opendir(dir.empty() ? "/" : dir.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* entry = readdir(d)) {
        if (strcasecmp(entry->d_name, name.c_str()) == 0) {
            real = entry->d_name;
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

bool IsDirectory(const std::string& path) {
    struct stat st{};
    return stat(path.empty() ? "/" : path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Drive C:'s directory on the host without a trailing slash, resolved as
// getcwd() names directories; empty for "/".
std::string DriveRoot() {
    std::string root = F().driveC;
    char resolved[PATH_MAX];
    if (realpath(root.c_str(), resolved)) root = resolved;
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

// `path` is `root` or lies below it (whole names compared, not prefixes).
bool IsWithin(const std::string& path, const std::string& root) {
    if (root.empty()) return true;
    return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

Mapped MapPath(const char* dosPath) {
    Mapped result;
    std::string path = dosPath ? dosPath : "";
    if (path.empty()) {
        result.error = kFileNotFound;
        return result;
    }
    size_t pos = 0;
    bool fromRoot = false;
    if (path.size() >= 2 && path[1] == ':') {
        char drive = static_cast<char>(path[0] | 0x20);
        if (drive != 'c') {
            result.error = kPathNotFound;  // no such drive
            return result;
        }
        pos = 2;
    }
    if (pos < path.size() && IsSeparator(path[pos])) fromRoot = true;

    // The drive's root, and the current directory: the process's own where
    // it lies on the drive, else the root, as a DOS drive has no directory
    // outside itself. ".." never climbs above the root, from either start.
    std::string root = DriveRoot();
    std::string base = root;
    if (!fromRoot) {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) && IsWithin(cwd, root)) base = cwd;
        if (base == "/") base.clear();
    }
    const size_t rootLength = root.size();

    std::vector<std::string> parts;
    std::string part;
    for (size_t i = pos; i <= path.size(); ++i) {
        if (i == path.size() || IsSeparator(path[i])) {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += path[i];
        }
    }

    std::string current = base;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& name = parts[i];
        bool last = i + 1 == parts.size();
        if (name == ".") continue;
        if (name == "..") {
            // Never above the drive's root for paths from the root.
            size_t slash = current.rfind('/');
            if (slash != std::string::npos && slash >= rootLength) current.erase(slash);
            continue;
        }
        if (!IsDirectory(current)) {
            result.error = kPathNotFound;
            return result;
        }
        std::string real;
        if (!FindEntry(current, name, real)) {
            if (!last) {
                result.error = kPathNotFound;
                return result;
            }
            result.hostPath = current + "/" + name;
            result.exists = false;
            return result;
        }
        current += "/" + real;
    }
    result.hostPath = current.empty() ? "/" : current;
    result.exists = true;
    if (!IsDirectory(result.hostPath) && path.size() > 0 && IsSeparator(path.back())) {
        // "NAME\" names a directory; a file there is a missing path.
        result.error = kPathNotFound;
        result.exists = false;
    }
    return result;
}

bool ReadOnly(const std::string& hostPath, const struct stat& st) {
    // The write bits are the read-only attribute, also for a superuser whom
    // access() would let write anyway.
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || access(hostPath.c_str(), W_OK) != 0;
}

uint16_t ErrorOf(int error, uint16_t otherwise) {
    switch (error) {
    case ENOENT: return kFileNotFound;
    case ENOTDIR: return kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return kAccessDenied;
    case EMFILE:
    case ENFILE: return kNoHandleFree;
    default: return otherwise;
    }
}

int FreeHandle() {
    for (int h = kFirstFileHandle; h < kHandleCount; ++h)
        if (F().handles[h].fd < 0) return h;
    return -1;
}

OpenFile* HandleOf(pc::FileHandle handle) {
    if (handle >= kHandleCount || F().handles[handle].fd < 0) return nullptr;
    return &F().handles[handle];
}

uint16_t OpenMapped(const Mapped& mapped, int flags, bool canRead, bool canWrite, pc::FileHandle& handle) {
    int slot = FreeHandle();
    if (slot < 0) return kNoHandleFree;
    int fd = open(mapped.hostPath.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) return ErrorOf(errno, kAccessDenied);
    F().handles[slot] = OpenFile{fd, canRead, canWrite};
    handle = static_cast<pc::FileHandle>(slot);
    return kOk;
}

}  // namespace

void ResetFiles(const std::string& driveC, int64_t diskFree) {
    Files& files = F();
    for (OpenFile& f : files.handles) {
        if (f.fd >= 0) close(f.fd);
        f = OpenFile{};
    }
    files.driveC = driveC.empty() ? "/" : driveC;
    files.diskFree = diskFree;
}

void SetDiskFree(int64_t bytes) { F().diskFree = bytes; }

}  // namespace hostpc

namespace pc {

using namespace hostpc;

uint16_t DosGetAttributes(const char* path, uint16_t& attributes) {
    Pump();
    Mapped mapped = MapPath(path);
    if (mapped.error) return mapped.error;
    if (!mapped.exists) return kFileNotFound;
    struct stat st{};
    if (stat(mapped.hostPath.c_str(), &st) != 0) return ErrorOf(errno, kFileNotFound);
    if (S_ISDIR(st.st_mode)) {
        attributes = file_attribute::kDirectory;
    } else {
        attributes = file_attribute::kArchive;
        if (ReadOnly(mapped.hostPath, st)) attributes |= file_attribute::kReadOnly;
    }
    return kOk;
}

uint16_t DosOpen(const char* path, uint8_t mode, FileHandle& handle) {
    Pump();
    uint8_t access = mode & kAccessMask;
    if (access > kAccessReadWrite) return kInvalidAccessCode;
    Mapped mapped = MapPath(path);
    if (mapped.error) return mapped.error;
    if (!mapped.exists) return kFileNotFound;
    struct stat st{};
    if (stat(mapped.hostPath.c_str(), &st) != 0) return ErrorOf(errno, kFileNotFound);
    if (S_ISDIR(st.st_mode)) return kAccessDenied;
    bool wantWrite = access != kAccessRead;
    if (wantWrite && ReadOnly(mapped.hostPath, st)) return kAccessDenied;
    int flags = access == kAccessRead ? O_RDONLY : access == kAccessWrite ? O_WRONLY : O_RDWR;
    return OpenMapped(mapped, flags, access != kAccessWrite, wantWrite, handle);
}

uint16_t DosCreate(const char* path, FileHandle& handle) {
    Pump();
    Mapped mapped = MapPath(path);
    if (mapped.error) return mapped.error;
    off_t oldSize = 0;
    if (mapped.exists) {
        struct stat st{};
        if (stat(mapped.hostPath.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || ReadOnly(mapped.hostPath, st)))
            return kAccessDenied;
        oldSize = st.st_size;
    }
    uint16_t error = OpenMapped(mapped, O_RDWR | O_CREAT | O_TRUNC, true, true, handle);
    if (error == kOk && F().diskFree >= 0) F().diskFree += oldSize;  // the cut file's room is free again
    return error;
}

uint16_t DosRead(FileHandle handle, void* buffer, uint16_t count, uint16_t& done) {
    Pump();
    done = 0;
    OpenFile* file = HandleOf(handle);
    if (!file) return kInvalidHandle;
    if (!file->canRead) return kAccessDenied;
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (done < count) {
        ssize_t got = read(file->fd, bytes + done, count - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return ErrorOf(errno, kAccessDenied);
        if (got == 0) break;
        done = static_cast<uint16_t>(done + got);
    }
    return kOk;
}

uint16_t DosWrite(FileHandle handle, const void* buffer, uint16_t count, uint16_t& done) {
    Pump();
    done = 0;
    OpenFile* file = HandleOf(handle);
    if (!file) return kInvalidHandle;
    if (!file->canWrite) return kAccessDenied;
    if (count == 0) {
        // Cut the file at the current position.
        off_t here = lseek(file->fd, 0, SEEK_CUR);
        struct stat st{};
        fstat(file->fd, &st);
        if (here < 0 || ftruncate(file->fd, here) != 0) return ErrorOf(errno, kAccessDenied);
        if (F().diskFree >= 0 && st.st_size > here) F().diskFree += st.st_size - here;
        return kOk;
    }
    uint16_t allowed = count;
    int64_t& diskFree = F().diskFree;
    if (diskFree >= 0) {
        // The limited disk takes only as many new bytes past the end as it has room for.
        off_t here = lseek(file->fd, 0, SEEK_CUR);
        struct stat st{};
        fstat(file->fd, &st);
        int64_t growth = static_cast<int64_t>(here) + count - static_cast<int64_t>(st.st_size);
        if (growth > diskFree) allowed = static_cast<uint16_t>(count - (growth - diskFree));
        if (growth > 0) diskFree -= std::min<int64_t>(growth, diskFree);
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    while (done < allowed) {
        ssize_t put = write(file->fd, bytes + done, allowed - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == ENOSPC || errno == EFBIG || errno == EDQUOT)) break;  // disk full: short count
        if (put < 0) return ErrorOf(errno, kAccessDenied);
        if (put == 0) break;
        done = static_cast<uint16_t>(done + put);
    }
    return kOk;
}

uint16_t DosSeek(FileHandle handle, int32_t offset, uint8_t from, uint32_t& position) {
    Pump();
    OpenFile* file = HandleOf(handle);
    if (!file) return kInvalidHandle;
    int whence = from == seek_from::kStart ? SEEK_SET : from == seek_from::kCurrent ? SEEK_CUR
               : from == seek_from::kEnd   ? SEEK_END : -1;
    if (whence < 0) return kInvalidFunction;
    off_t at = lseek(file->fd, offset, whence);
    if (at < 0) return kInvalidFunction;  // before the start of the file
    position = static_cast<uint32_t>(at);
    return kOk;
}

uint16_t DosClose(FileHandle handle) {
    Pump();
    OpenFile* file = HandleOf(handle);
    if (!file) return kInvalidHandle;
    int result = close(file->fd);
    *file = OpenFile{};
    return result == 0 || errno == EINTR ? kOk : kAccessDenied;
}

}  // namespace pc
