/*
 * Keeps a file's converted text in memory and reads it again only when stat shows another device,
 * inode, size or modification time, so an edit shows at the next call.
 */
#include "tools/tqnode/server/caller_texts.h"

#include <sys/stat.h>

#include <cstdio>

#include "tools/tqnode/callers/colour_text.h"

namespace tqnode::serving {

const std::string& CallerText::Get() {
    struct stat st {};
    if (path_.empty() || stat(path_.c_str(), &st) != 0) {
        text_.clear();
        needsProfile_ = false;
        // A file that comes back is read even if its stamp is the old one.
        read_ = false;
        return text_;
    }
    if (read_ && st.st_dev == device_ && st.st_ino == inode_ && st.st_size == size_ &&
        st.st_mtim.tv_sec == modified_.tv_sec && st.st_mtim.tv_nsec == modified_.tv_nsec)
        return text_;
    std::string cp437, error;
    bool missing = false;
    text_.clear();
    needsProfile_ = false;
    if (ReadCallerText(path_, cp437, missing, error)) {
        text_ = ColourTextForCaller(cp437);
        for (unsigned char c : text_) needsProfile_ = needsProfile_ || c >= 0x80;
        needsProfile_ = needsProfile_ || text_.find("\x1b[2J") != std::string::npos;
        complained_ = false;
    } else if (!missing && !complained_) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        complained_ = true;
    }
    // Set after a failed read too, which is then not repeated until the stamp changes. The stamp
    // predates the read, so a later change is still noticed.
    read_ = true;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    size_ = st.st_size;
    modified_ = st.st_mtim;
    return text_;
}

bool CallerText::NeedsProfile() {
    // Brings the flag up to date with the file first.
    Get();
    return needsProfile_;
}

}  // namespace tqnode::serving
