/*
 * Moves a whole user base between files with SQLite's online backup. Backing up and restoring
 * share the same path: open both databases, copy the pages, set the journal mode the result needs,
 * then check the result and fill in the facts. A backup is built in a temporary file that takes
 * its final name only after the check and an fsync, while a restore checks the copy first and then
 * writes into the base itself. Failures come back as false with the reason in `error`.
 */
#include "tools/tqnode/accounts/user_base_backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tqnode {
namespace {

// Used for SQLite's own busy handler and for the deadline in CopyPages, whose message says "10
// seconds" in words, so the two change together.
constexpr int kBusyMs = 10000;  // as the user base waits for its other users

// An open database, closed at the end of the scope.
class Database {
public:
    ~Database() {
        // SQLite usually hands back a handle even when the open fails, and that one has to be
        // closed too.
        if (db_) sqlite3_close(db_);
    }
    bool Open(const std::string& path, int flags, std::string& error) {
        if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            error = "cannot open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
            return false;
        }
        sqlite3_busy_timeout(db_, kBusyMs);
        return true;
    }
    sqlite3* Get() const { return db_; }
    std::string Error() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }

    // The first column of the first row of `sql` as text; nothing on an error.
    bool Text(const char* sql, std::string& out) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
        bool ok = sqlite3_step(statement) == SQLITE_ROW;
        if (ok) {
            // A NULL column gives an empty string and still counts as success. The text belongs to
            // the statement, so it is copied before the finalize.
            const unsigned char* text = sqlite3_column_text(statement, 0);
            out = text ? reinterpret_cast<const char*>(text) : "";
        }
        sqlite3_finalize(statement);
        return ok;
    }

private:
    sqlite3* db_ = nullptr;
};

// Copies every page of `from` into `to` in one step of the backup, from one
// snapshot of `from`. A database busy at that moment is tried again for as
// long as the busy timeout.
bool CopyPages(sqlite3* from, sqlite3* to, std::string& error) {
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (!backup) {
        // A failed init leaves its error on the destination connection, not on the source.
        error = sqlite3_errmsg(to);
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyMs);
    int rc;
    // -1 asks for all the remaining pages at once. Only busy and locked are worth another try; any
    // other code, SQLITE_DONE included, ends the loop.
    while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Called however the loop ended, since it frees the backup and undoes an unfinished copy in
    // `to`.
    int finished = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE || finished != SQLITE_OK) {
        error = rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? "the database stayed busy for 10 seconds"
                                                         : std::string(sqlite3_errstr(rc != SQLITE_DONE ? rc : finished));
        return false;
    }
    return true;
}

// `db` must be open on `path`, which serves here only for messages and the file size. quick_check
// answers the single row "ok" or a first problem, which goes into the message.
bool Check(Database& db, const std::string& path, UserBaseFacts& facts, std::string& error) {
    std::string result, tables;
    if (!db.Text("PRAGMA quick_check", result) || result != "ok") {
        error = path + " is not a sound SQLite database (" + (result.empty() ? db.Error() : result) + ")";
        return false;
    }
    if (!db.Text("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('users', 'passwords')", tables) ||
        tables != "2") {
        error = path + " is an SQLite database but no user base (it lacks the users and passwords tables)";
        return false;
    }
    std::string users;
    if (!db.Text("SELECT count(*) FROM users", users)) {
        error = path + ": " + db.Error();
        return false;
    }
    facts.users = std::atoll(users.c_str());
    struct stat st {};
    // A failed stat gives 0 bytes and does not fail the check.
    facts.bytes = stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    return true;
}

}  // namespace

bool BackUpUserBase(const std::string& base, const std::string& to, bool replace, UserBaseFacts& facts,
                    std::string& error) {
    struct stat st {};
    if (stat(base.c_str(), &st) != 0) {
        error = "there is no user base " + base + (errno == ENOENT ? " (it is made at the first call or user add)" : "");
        return false;
    }
    // lstat sees a symbolic link itself, so even a dangling link at `to` counts as being there.
    if (!replace && lstat(to.c_str(), &st) == 0) {
        error = to + " is there already; name a new file, or give --force to write over it";
        return false;
    }
    Database source;
    if (!source.Open(base, SQLITE_OPEN_READWRITE, error)) return false;
    // Beside `to`, so that the rename stays within one file system. With `to` "users.bak" and
    // process 4321 it is "users.bak.part4321".
    std::string temporary = to + ".part" + std::to_string(getpid());
    // A leftover of an earlier process with the same id would make O_EXCL fail below.
    unlink(temporary.c_str());
    // Created here and not by SQLite, so that the file has mode 0600 before any password hash is
    // written to it.
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    close(fd);
    auto abandon = [&temporary](bool result) {
        unlink(temporary.c_str());
        unlink((temporary + "-journal").c_str());
        return result;
    };
    {
        // The inner scope closes the copy before it is synced and renamed.
        Database copy;
        if (!copy.Open(temporary, SQLITE_OPEN_READWRITE, error)) return abandon(false);
        if (!CopyPages(source.Get(), copy.Get(), error)) {
            error = "cannot copy " + base + ": " + error;
            return abandon(false);
        }
        // A file of its own: a rollback journal, no -wal and -shm beside it.
        std::string mode;
        if (!copy.Text("PRAGMA journal_mode=DELETE", mode) || mode != "delete") {
            error = "cannot finish the copy " + temporary + ": " + copy.Error();
            return abandon(false);
        }
        if (!Check(copy, temporary, facts, error)) return abandon(false);
    }
    // The data must be on disk before the rename, or a crash could leave `to` naming an incomplete
    // file.
    fd = open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!synced || rename(temporary.c_str(), to.c_str()) != 0) {
        error = "cannot write " + to + ": " + std::strerror(errno);
        return abandon(false);
    }
    return true;
}

bool CheckUserBaseCopy(const std::string& path, UserBaseFacts& facts, std::string& error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + (errno == ENOENT ? " does not exist" : " is not a regular file");
        return false;
    }
    Database copy;
    if (!copy.Open(path, SQLITE_OPEN_READONLY, error)) return false;
    return Check(copy, path, facts, error);
}

bool RestoreUserBase(const std::string& from, const std::string& base, UserBaseFacts& facts, std::string& error) {
    if (!CheckUserBaseCopy(from, facts, error)) return false;
    Database copy;
    if (!copy.Open(from, SQLITE_OPEN_READONLY, error)) return false;
    // A base made now is the sysop's alone, as the user base makes it.
    int fd = open(base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    Database target;
    if (!target.Open(base, SQLITE_OPEN_READWRITE, error)) return false;
    if (!CopyPages(copy.Get(), target.Get(), error)) {
        error = "cannot restore into " + base + ": " + error;
        return false;
    }
    std::string mode;
    // The content is already replaced here, so a failure from now on does not bring the old users
    // back.
    if (!target.Text("PRAGMA journal_mode=WAL", mode) || mode != "wal") {
        error = "the user base " + base + " is restored but cannot go back to WAL mode: " + target.Error();
        return false;
    }
    return Check(target, base, facts, error);
}

}  // namespace tqnode
