/*
 * Reads, replaces and rotates files and checks directories with plain POSIX calls. The whole-file
 * functions report failure through errno, so they save it before a close or unlink that could
 * change it. A replacement is built completely under a temporary name and takes the real one only
 * at the end, so until then the old file stays as it was.
 */
#include "tools/tqnode/base/files.h"

#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tqnode {

bool ReadWholeFile(const std::string& path, std::string& out) {
    // Opened without waiting: a FIFO would otherwise block until a writer came.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // Checked on the open descriptor, so the file tested is the very one read, whatever happens to
    // the path meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int why = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = why;
        return false;
    }
    // Cleared only now: a file that cannot be opened leaves the caller's text alone, but a read
    // error further on leaves what was read so far.
    out.clear();
    char buffer[65536];
    while (true) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool WriteFileAtomically(const std::string& path, const void* data, size_t size) {
    // The same directory keeps the rename within one file system, and the process id keeps two
    // processes from sharing a temporary file.
    std::string temporary = path + ".tmp" + std::to_string(getpid());
    mode_t mode = 0640;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    // Never through a symlink someone put at the temporary name.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return false;
    // On any failure the temporary file goes, and errno says why.
    auto abandon = [&temporary](int why) {
        unlink(temporary.c_str());
        errno = why;
        return false;
    };
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    // write may take only part of the data: of 100 bytes with 60 taken, p moves on by 60 and left
    // falls to 40.
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int saved = n < 0 ? errno : EIO;
            close(fd);
            return abandon(saved);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // The umask may have cut bits from the mode given to open, and a leftover temporary file keeps
    // its old mode, so it is set again here.
    if (fchmod(fd, mode) != 0) {
        int saved = errno;
        close(fd);
        return abandon(saved);
    }
    // close can report a write error that came late, so the rename is tried only after it
    // succeeds.
    if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) return abandon(errno);
    return true;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectories(const std::string& path) {
    if (path.empty()) return false;
    std::string partial;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        partial = path.substr(0, slash);
        // For "/srv/bbs" the first part is empty and skipped, then "/srv" and "/srv/bbs" are made.
        // EEXIST also comes when a plain file has the name; the check at the end catches that for
        // the last component.
        if (!partial.empty() && mkdir(partial.c_str(), 0750) != 0 && errno != EEXIST) return false;
        start = slash + 1;
    }
    return IsDirectory(path);
}

bool IsOwnDirectory(const std::string& path, std::string& problem) {
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it and hide the symlink refused
    // next.
    if (lstat(path.c_str(), &st) != 0) {
        problem = "cannot look at " + path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        problem = path + " is a symlink; it must be a directory of its own";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        problem = path + " is there and is not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        problem = path + " belongs to uid " + std::to_string(st.st_uid) + ", not to this server's user (uid " +
                  std::to_string(geteuid()) + ")";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        problem = path + " may be written by others (mode " + mode + ")";
        return false;
    }
    return true;
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    // The slash at position 0 is kept, so "/log" gives "/" and not an empty string, while
    // "/srv/log" gives "/srv".
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void RotateLog(const std::string& path, int keep) {
    auto numbered = [&path](int k) { return path + "." + std::to_string(k); };
    unlink(numbered(keep - 1).c_str());
    // From the highest number down, so each target is already free. With keep 4, path.3 is
    // deleted, then path.2 becomes path.3 and path.1 becomes path.2; the other order would
    // overwrite path.2.
    for (int k = keep - 2; k >= 1; --k) rename(numbered(k).c_str(), numbered(k + 1).c_str());
    if (keep > 1) rename(path.c_str(), numbered(1).c_str());
}

std::string ProgramDirectory() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    // readlink adds no terminating zero, so the length comes from its result.
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.find_last_of('/'));
}

}  // namespace tqnode
