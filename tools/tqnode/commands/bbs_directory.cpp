/*
 * Decides whether a directory is a BBS by looking for at least one node configuration among its
 * entries, and ties that test to the --bbs option so that a mistyped name is refused before a
 * command acts on it.
 */
#include "tools/tqnode/commands/bbs_directory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tqnode {
namespace {

// CONFIG.1 to CONFIG.255, in any case, as the door finds it.
bool IsNodeConfigName(const char* name) {
    // A name shorter than the stem fails at its terminating zero, so nothing is read past its end.
    static const char kStem[] = "config.";
    for (size_t i = 0; i < sizeof kStem - 1; ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != kStem[i]) return false;
    const char* digits = name + sizeof kStem - 1;
    // Refuses CONFIG.0 and CONFIG.01. Three digits at most keep the number small for atoi:
    // CONFIG.256 gets past here and fails the limit below.
    if (*digits < '1' || *digits > '9' || std::strlen(digits) > 3) return false;
    for (const char* d = digits; *d; ++d)
        if (*d < '0' || *d > '9') return false;
    return std::atoi(digits) <= 255;
}

}  // namespace

std::string NotABbs(const std::string& dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return "names no directory: there is none of that name (tqnode init " + dir + " makes a BBS)";
        return "names a directory that cannot be used: " + std::string(std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return "names no directory: " + dir + " is a file";
    DIR* d = opendir(dir.c_str());
    if (!d) return "names a directory that cannot be read: " + std::string(std::strerror(errno));
    bool found = false;
    while (dirent* entry = readdir(d))
        if (IsNodeConfigName(entry->d_name)) {
            found = true;
            break;
        }
    closedir(d);
    if (!found)
        return "names a directory that is no BBS: it has no node configuration CONFIG.1 (tqnode init " + dir +
               " makes one)";
    return {};
}

// The check is only stored here; CommandLine::Parse runs it after everything missing from the
// command line has been reported.
CommandLine& BbsOption(CommandLine& line, std::string& target, const char* help) {
    return line.Text("--bbs", "DIR", target, help).Required().Check(NotABbs);
}

}  // namespace tqnode
