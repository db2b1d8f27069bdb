/*
 * Reads a settings file in three stages: open and vet it, read it whole, then split it into
 * entries of name, value and line number. Owner and mode are checked on the open descriptor, then
 * on the directory, before a byte is read. A refusal fills `problem` and ends the call, while a
 * missing file returns Missing with no text. Entries are appended as lines parse, so after
 * Unusable the vector can hold those before the bad line; only Read means it is complete.
 */
#include "tools/tqnode/commands/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/tqnode/base/files.h"

namespace tqnode {
namespace {

constexpr off_t kMostBytes = 64 * 1024;  // a settings file is a page or two

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

std::string Octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Only this user (or root) may be able to change what `st` describes.
std::string WhoElseCanWrite(const struct stat& st, const std::string& what) {
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return what + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return what + " can be written by " + ((st.st_mode & S_IWOTH) ? "anyone" : "its group") + " (mode " +
               Octal(st.st_mode) + ")";
    return {};
}

}  // namespace

SettingsRead ReadSettingsFile(const std::string& path, std::vector<Setting>& settings, std::string& problem) {
    settings.clear();
    // O_NOFOLLOW makes a link at the end of the path fail with ELOOP, which is handled below.
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, so the regular-file
    // test can turn it down.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return SettingsRead::Missing;
        if (errno == ELOOP) {
            problem = path + " is a symbolic link; the settings file must be a file of its own";
            return SettingsRead::Unsafe;
        }
        problem = "cannot read " + path + ": " + std::strerror(errno);
        return SettingsRead::Unusable;
    }
    struct stat st {};
    struct stat dir {};
    std::string why;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) why = path + " is not a regular file";
    else if (std::string who = WhoElseCanWrite(st, path); !who.empty()) why = who;
    else if (stat(DirectoryOf(path).c_str(), &dir) != 0) why = "cannot look at " + DirectoryOf(path);
    else if (std::string dirWho = WhoElseCanWrite(dir, "its directory " + DirectoryOf(path)); !dirWho.empty())
        why = dirWho;
    if (!why.empty()) {
        close(fd);
        problem = why + "; its settings name programs to run, so only its owner may change it (chmod go-w)";
        return SettingsRead::Unsafe;
    }
    if (st.st_size > kMostBytes) {
        close(fd);
        problem = path + " is " + std::to_string(st.st_size) + " bytes, more than a settings file holds (" +
                  std::to_string(kMostBytes) + ")";
        return SettingsRead::Unusable;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    ssize_t got = read(fd, text.data(), text.size());
    // close may change errno, so the value left by read is kept for the message.
    int saved = errno;
    close(fd);
    if (got < 0) {
        problem = "cannot read " + path + ": " + std::strerror(saved);
        return SettingsRead::Unusable;
    }
    // read can return less than st_size, for instance when the file shrank after fstat; the
    // unfilled zero bytes are cut off here.
    text.resize(static_cast<size_t>(got));

    int number = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = Trim(text.substr(at, end - at));
        at = end + 1;
        ++number;
        if (line.empty() || line[0] == '#') continue;
        size_t equals = line.find('=');
        // The split is at the first =, so a value may hold more of them: a = b=c gives the value
        // b=c.
        std::string name = equals == std::string::npos ? line : Trim(line.substr(0, equals));
        bool nameOk = !name.empty() && name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
        if (equals == std::string::npos || !nameOk) {
            problem = path + " line " + std::to_string(number) + ": expected name = value, got \"" + line + "\"";
            return SettingsRead::Unusable;
        }
        std::string value = Trim(line.substr(equals + 1));
        // Runs after Trim, so blanks inside the quotes stay. Only the outer pair is removed, and a
        // value that is a single quote character is kept, being shorter than two.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        settings.push_back({name, value, number});
    }
    return SettingsRead::Read;
}

}  // namespace tqnode
