// A command's settings file (serve.conf in the BBS directory): one
// `name = value` a line, the names those of the command's options without
// their dashes; blank lines and lines that begin with # are passed over. A
// value is taken as it stands, blanks at its ends trimmed; in double quotes
// it keeps them.
//
// Its settings may name programs to run and files to show, so it is read
// only when no one but its owner (this user, or root) can change it: a
// regular file, not a symbolic link, in a directory the same holds for.
#pragma once

#include <string>
#include <vector>

namespace tqnode {

struct Setting {
    std::string name;
    std::string value;
    int line = 0;
};

enum class SettingsRead {
    Read,      // `settings` holds what the file says
    Missing,   // there is no such file: nothing is set
    Unsafe,    // someone else could change it, or it is no regular file: `problem` says how
    Unusable,  // it cannot be read, or a line is no setting: `problem` says which
};

SettingsRead ReadSettingsFile(const std::string& path, std::vector<Setting>& settings, std::string& problem);

}  // namespace tqnode
