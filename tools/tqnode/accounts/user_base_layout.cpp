// The steps of users.db's layout, one a version (user_base_layout.h).
#include "tools/tqnode/accounts/user_base_layout.h"

#include <iterator>

#include "tools/tqnode/accounts/user_base_sql.h"

namespace tqnode {
namespace {

using user_base_sql::ColumnText;
using user_base_sql::DbError;
using user_base_sql::Run;
using user_base_sql::Statement;

// Version 0, as it was made before versions: the users, and the passwords
// beside them. A file of before passwords gets their table here.
bool MakeFirstLayout(sqlite3* db, const std::string& firstUsersTable, std::string& error) {
    return Run(db, firstUsersTable, error) &&
           Run(db, "CREATE TABLE IF NOT EXISTS passwords (userId INTEGER PRIMARY KEY, hash TEXT NOT NULL, "
                   "failedLogins INTEGER NOT NULL DEFAULT 0)", error) &&
           Run(db, "CREATE TRIGGER IF NOT EXISTS passwordGoesWithUser AFTER DELETE ON users "
                   "BEGIN DELETE FROM passwords WHERE userId = old.id; END", error);
}

std::string QuotedName(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// The names of the users table that a login takes for one, when there are.
std::string CollidingNames(sqlite3* db) {
    Statement stmt(db,
                   "SELECT group_concat('\"' || userName || '\" (id ' || id || ')', ' and ') FROM users "
                   "GROUP BY foldUserName(userName) HAVING count(*) > 1 LIMIT 1");
    if (!stmt.Ok() || sqlite3_step(stmt.Get()) != SQLITE_ROW) return {};
    return ColumnText(stmt, 0);
}

// Version 1: every name has its folded form beside it, unique, so that a
// lookup is one step down an index and the unique rule is the lookup's
// rule; ids are never used again (AUTOINCREMENT). The users table is made
// anew with the columns the file has, and every row goes over with its id,
// so every password stays with its user. Refused, naming them, when two
// names are one under the folding (the old rule folded A-Z alone).
bool IndexFoldedNames(sqlite3* db, std::string& error) {
    std::string columns, definitions;
    {
        Statement info(db, "PRAGMA table_info(users)");
        if (!info.Ok()) {
            error = DbError(db, "user base");
            return false;
        }
        while (sqlite3_step(info.Get()) == SQLITE_ROW) {
            std::string name = reinterpret_cast<const char*>(sqlite3_column_text(info.Get(), 1));
            const unsigned char* declared = sqlite3_column_text(info.Get(), 2);
            std::string type = declared ? reinterpret_cast<const char*>(declared) : "";
            if (name == "id") continue;
            if (type != "TEXT" && type != "INTEGER" && type != "REAL") type.clear();
            std::string definition = QuotedName(name) + (type.empty() ? "" : " " + type);
            if (sqlite3_column_int(info.Get(), 3)) definition += " NOT NULL";
            if (sqlite3_column_type(info.Get(), 4) != SQLITE_NULL)
                definition += std::string(" DEFAULT (") + reinterpret_cast<const char*>(sqlite3_column_text(info.Get(), 4)) + ")";
            columns += ", " + QuotedName(name);
            definitions += ", " + definition;
        }
    }
    if (!Run(db, "CREATE TABLE usersNext (id INTEGER PRIMARY KEY AUTOINCREMENT" + definitions +
                     ", foldedName TEXT NOT NULL UNIQUE)", error))
        return false;
    std::string copy = "INSERT INTO usersNext (id" + columns + ", foldedName) SELECT id" + columns +
                       ", foldUserName(userName) FROM users ORDER BY id";
    if (sqlite3_exec(db, copy.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::string names = sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_UNIQUE ? CollidingNames(db) : "";
        if (names.empty()) {
            error = DbError(db, "user base: cannot bring its layout up to date");
        } else {
            error = "user base: cannot bring its layout up to date: the users " + names +
                    " have names that differ only in case, which a login takes for one name; give one of them "
                    "another name (sqlite3 users.db \"UPDATE users SET userName = 'New Name' WHERE id = N\") "
                    "and open it again. Nothing was changed";
        }
        return false;
    }
    return Run(db, "DROP TABLE users", error) && Run(db, "ALTER TABLE usersNext RENAME TO users", error) &&
           Run(db, "CREATE TRIGGER passwordGoesWithUser AFTER DELETE ON users "
                   "BEGIN DELETE FROM passwords WHERE userId = old.id; END", error) &&
           Run(db, "DELETE FROM passwords WHERE userId NOT IN (SELECT id FROM users)", error);
}

// Version 2: the row of wrong passwords an account has had, for its
// slow-down (account_slowdown.h).
bool KeepAccountRows(sqlite3* db, std::string& error) {
    return Run(db, "ALTER TABLE passwords ADD COLUMN failedInRow INTEGER NOT NULL DEFAULT 0", error) &&
           Run(db, "ALTER TABLE passwords ADD COLUMN lastFailedAtMs INTEGER NOT NULL DEFAULT 0", error);
}

// Version 3: the public keys a user may log in with over SSH (ssh_keys.h),
// one row a key, which go with their user. Files of before versions that a
// tqnode of that time gave the table keep it and its rows (of users still
// there); the users table made anew in version 1 lost its trigger.
bool KeepSshKeys(sqlite3* db, std::string& error) {
    return Run(db, "CREATE TABLE IF NOT EXISTS sshKeys (id INTEGER PRIMARY KEY, userId INTEGER NOT NULL, type TEXT NOT NULL, "
                   "key TEXT NOT NULL, comment TEXT NOT NULL DEFAULT '', added TEXT NOT NULL DEFAULT '', "
                   "UNIQUE (userId, type, key))", error) &&
           Run(db, "CREATE TRIGGER IF NOT EXISTS sshKeysGoWithUser AFTER DELETE ON users "
                   "BEGIN DELETE FROM sshKeys WHERE userId = old.id; END", error) &&
           Run(db, "DELETE FROM sshKeys WHERE userId NOT IN (SELECT id FROM users)", error);
}

struct LayoutStep {
    int version;  // the version a file has after this step
    bool (*apply)(sqlite3* db, std::string& error);
};
constexpr LayoutStep kLayoutSteps[] = {
    {1, IndexFoldedNames},
    {2, KeepAccountRows},
    {3, KeepSshKeys},
};
constexpr int kLayoutVersion = kLayoutSteps[std::size(kLayoutSteps) - 1].version;

bool ReadLayoutVersion(sqlite3* db, int& version, std::string& error) {
    Statement stmt(db, "PRAGMA user_version");
    if (!stmt.Ok() || sqlite3_step(stmt.Get()) != SQLITE_ROW) {
        error = DbError(db, "user base");
        return false;
    }
    version = sqlite3_column_int(stmt.Get(), 0);
    if (version > kLayoutVersion) {
        error = "user base: its layout is version " + std::to_string(version) + ", from a later tqnode; this one knows " +
                "versions up to " + std::to_string(kLayoutVersion);
        return false;
    }
    return true;
}

}  // namespace

bool BringLayoutUpToDate(sqlite3* db, const std::string& firstUsersTable, std::string& error) {
    int version = 0;
    if (!ReadLayoutVersion(db, version, error)) return false;
    if (version == kLayoutVersion) return true;
    if (!Run(db, "BEGIN IMMEDIATE", error)) return false;
    // Read again under the lock: another program may have done it meanwhile.
    bool ok = ReadLayoutVersion(db, version, error);
    if (ok && version == 0) ok = MakeFirstLayout(db, firstUsersTable, error);
    for (const LayoutStep& step : kLayoutSteps)
        if (ok && step.version > version) ok = step.apply(db, error);
    if (ok) ok = Run(db, "PRAGMA user_version = " + std::to_string(kLayoutVersion), error);
    if (ok) ok = Run(db, "COMMIT", error);
    if (!ok) {
        std::string ignored;
        Run(db, "ROLLBACK", ignored);
    }
    return ok;
}

}  // namespace tqnode
