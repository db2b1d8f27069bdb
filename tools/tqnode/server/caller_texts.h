// The sysop's texts for callers (serve --welcome, --goodbye): read from
// their files as calls need them, again whenever a file has changed, so a
// sysop's edit shows at the next call without a restart. A file that is
// missing shows nothing; one that cannot be read is said once on standard
// error, and shows nothing either.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

namespace tqnode::serving {

class CallerText {
public:
    void SetPath(std::string path) { path_ = std::move(path); }
    // The text as it goes to the caller (CP437, colour codes as ANSI);
    // empty when there is none.
    const std::string& Get();
    // Whether the text looks right only once the caller's terminal profile
    // is known: it has code page 437 graphics or clears the screen.
    bool NeedsProfile();

private:
    std::string path_;
    std::string text_;
    bool needsProfile_ = false;
    bool read_ = false;
    bool complained_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    off_t size_ = -1;
    timespec modified_{};
};

}  // namespace tqnode::serving
