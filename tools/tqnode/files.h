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
// it replaces. False (with errno set) when it cannot.
bool WriteFileAtomically(const std::string& path, const void* data, size_t size);

bool IsDirectory(const std::string& path);
bool MakeDirectories(const std::string& path);  // like mkdir -p

}  // namespace tqnode
