// Copies of the user base (users.db) taken with SQLite's online backup: a
// consistent picture of the whole database as of one moment, taken while
// the server and the sysop's commands go on using it (in WAL mode its
// writers are not held up by the copy), and put back the same way.
#pragma once

#include <string>

namespace tqnode {

struct UserBaseFacts {
    long long users = 0;  // rows of the users table, the guest included
    long long bytes = 0;  // the file's size
};

// Writes a copy of the user base `base` to `to` (a new file, mode 0600: it
// holds the password hashes), complete or not at all: through a temporary
// file beside it, checked, and renamed into place. An existing `to` is
// written over only when `replace`. The copy is a database file of its own
// (no -wal beside it) that sqlite3 and `restore` can open.
bool BackUpUserBase(const std::string& base, const std::string& to, bool replace, UserBaseFacts& facts,
                    std::string& error);

// Whether `path` is a user base a restore can take: an SQLite database that
// passes its own check and has the users and passwords tables.
bool CheckUserBaseCopy(const std::string& path, UserBaseFacts& facts, std::string& error);

// Replaces the content of the user base `base` with the copy `from`
// (checked first), through the backup API, so that the database's own
// locking keeps other users of it right. Its WAL mode stays.
bool RestoreUserBase(const std::string& from, const std::string& base, UserBaseFacts& facts, std::string& error);

}  // namespace tqnode
