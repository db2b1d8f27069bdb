/*
 * Translates between Linux paths and DOS paths on drive C: by splitting both into components and
 * comparing or joining those. The work is on text alone apart from asking for the current
 * directory: symlinks are not resolved and nothing is checked on disk. Both directions bring the
 * drive's root into the same absolute form first, so a trailing slash or a "." in it makes no
 * difference.
 */
#include "tools/tqnode/base/dos_path.h"

#include <unistd.h>

#include <climits>
#include <vector>

namespace tqnode {
namespace {

std::vector<std::string> SplitComponents(const std::string& path, bool backslashToo) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : path) {
        if (c == '/' || (backslashToo && c == '\\')) {
            // Empty components are left out, so leading, trailing and doubled slashes vanish:
            // "/srv//bbs/" gives srv, bbs.
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

std::vector<std::string> Normalise(const std::vector<std::string>& parts) {
    std::vector<std::string> out;
    for (const std::string& p : parts) {
        if (p == ".") continue;
        if (p == "..") {
            // A ".." at the top is dropped, as the root is its own parent: "/../srv" becomes
            // "/srv".
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(p);
    }
    return out;
}

bool DosCharacterOk(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && c != '\\' && c != ':' && c != '"' && c != '<' && c != '>' && c != '|' &&
           c != '*' && c != '?';
}

}  // namespace

std::string AbsolutePath(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) full = std::string(cwd) + "/" + full;
    }
    std::string out;
    for (const std::string& p : Normalise(SplitComponents(full, false))) out += "/" + p;
    return out.empty() ? "/" : out;
}

std::optional<std::string> LinuxToDosPath(const std::string& linuxPath, const std::string& driveRoot) {
    auto path = Normalise(SplitComponents(AbsolutePath(linuxPath), false));
    auto root = Normalise(SplitComponents(AbsolutePath(driveRoot), false));
    if (path.size() < root.size()) return std::nullopt;
    // Whole components are compared, so with root /srv/bbs the path /srv/bbs2 is refused, while
    // /srv/bbs/node1 becomes C:\node1.
    for (size_t i = 0; i < root.size(); ++i)
        if (path[i] != root[i]) return std::nullopt;
    std::string dos = "C:";
    for (size_t i = root.size(); i < path.size(); ++i) {
        // Only the part below the root is checked, since the root's own name never appears in the
        // DOS path.
        for (char c : path[i])
            if (!DosCharacterOk(c)) return std::nullopt;
        dos += "\\" + path[i];
    }
    return dos;
}

std::optional<std::string> DosToLinuxPath(const std::string& dosPath, const std::string& driveRoot) {
    if (dosPath.size() < 2 || (dosPath[0] != 'C' && dosPath[0] != 'c') || dosPath[1] != ':') return std::nullopt;
    std::string rest = dosPath.substr(2);
    if (!rest.empty() && rest[0] != '\\' && rest[0] != '/') return std::nullopt;  // relative to C:'s current dir
    std::string out = AbsolutePath(driveRoot);
    // Cleared because each component brings its own slash; otherwise C:\srv would become "//srv".
    if (out == "/") out.clear();
    for (const std::string& p : SplitComponents(rest, true)) {
        if (p == "." ) continue;
        // Refused rather than resolved, so the result cannot climb out of the drive's root.
        if (p == "..") return std::nullopt;
        out += "/" + p;
    }
    return out.empty() ? "/" : out;
}

}  // namespace tqnode
