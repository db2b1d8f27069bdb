// Whole-file reads and writes for the sysop tool.
#pragma once

#include <string>

namespace tqnode {

// Reads the whole file into out; false (with errno set) when it cannot.
// Only a regular file is read: a FIFO or a device is refused at once (errno
// EINVAL), never waited on; a directory gives EISDIR.
bool ReadWholeFile(const std::string& path, std::string& out);

// Writes the file whole through a temporary file in the same directory and a
// rename, so a reader never sees half a record. Keeps the mode bits of a file
// it replaces; a new one is readable by the owner's group, not by others
// (0640). False (with errno set) when it cannot.
bool WriteFileAtomically(const std::string& path, const void* data, size_t size);

bool IsDirectory(const std::string& path);

// Whether `path` is a directory of this process's user that no one else may
// change: a directory itself (not a symlink to one), owned by the effective
// user, not writable by its group or others. Otherwise false, and `problem`
// says why.
bool IsOwnDirectory(const std::string& path, std::string& problem);

// The directory part of a path: "." for a bare name, "/" for a file in the
// root.
std::string DirectoryOf(const std::string& path);
// The name after the last slash (the whole path when it has none).
std::string BaseName(const std::string& path);

// Moves a log aside before a new call writes it: path.(keep-1) goes, each
// path.k becomes path.(k+1), path becomes path.1. Missing ones are passed
// over; a log is never overwritten, only the oldest dropped.
void RotateLog(const std::string& path, int keep);
bool MakeDirectories(const std::string& path);  // like mkdir -p, new ones 0750

// The directory of this program (where /proc/self/exe points), or empty when
// it cannot be told.
std::string ProgramDirectory();

}  // namespace tqnode
