// Directories of the BBS as the door sees them: DOS paths on drive C:, where
// C:\ stands for a Linux directory (HOSTPC_DRIVE_C, "/" by default), so the
// Linux path /srv/bbs becomes C:\srv\bbs.
#pragma once

#include <optional>
#include <string>

namespace tqnode {

// The DOS form of an absolute Linux path below driveRoot, without a trailing
// backslash ("C:" for driveRoot itself). Nothing when the path is not below
// driveRoot or holds a character a DOS path cannot carry (backslash, colon,
// control characters, non-ASCII).
std::optional<std::string> LinuxToDosPath(const std::string& linuxPath, const std::string& driveRoot);

// The Linux path of a DOS path on drive C: (case of the letter free, "\" or
// "/" separators). Nothing for another drive, a relative path or "..".
std::optional<std::string> DosToLinuxPath(const std::string& dosPath, const std::string& driveRoot);

// An absolute, normalised form of a Linux path (the directory need not
// exist): "." and ".." components and repeated slashes resolved.
std::string AbsolutePath(const std::string& path);

}  // namespace tqnode
