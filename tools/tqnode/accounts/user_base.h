// The BBS's user base: one SQLite database (users.db in the BBS directory)
// that every node reads and updates, in WAL mode with a busy timeout so that
// many sessions and the sysop's tool can use it at once. Every statement is
// prepared with parameters; no text from a caller or the sysop is ever
// spliced into SQL.
//
// A user's columns carry the names of the drop file's fields they fill
// (userName, userLocation, securityLevel, timeLeftSecs, flagS, ...), plus
// dailySecs (the time a new day's first call starts with) and lastCallDay,
// and the name folded for lookups (foldedName), which only the user base
// itself reads and writes.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/lifecycle/door_info.h"
#include "tools/tqnode/accounts/account.h"
#include "tools/tqnode/accounts/account_slowdown.h"

namespace tqnode {

// One column's value as text, in the form `tqnode set` takes for the drop
// file field of the same name (texts as UTF-8).
struct UserValue {
    std::string name;
    std::string value;
};

struct User {
    int64_t id = 0;
    std::vector<UserValue> values;  // every column but id and the folded name, in table order

    const std::string* Find(const std::string& column) const;
};

// Names are found through a column of their folded forms (user_name.h)
// with a unique index: a lookup costs the same with a million users as
// with ten, and two names that a login takes for the same can never both
// be there. Ids are never used twice (AUTOINCREMENT), and everything that
// acts on an account a caller named (the check, the login, the record of
// the call) names it by id and name together: an account deleted or renamed
// meanwhile is not there any more, and nothing of its call goes to another.
//
// The file's layout has a version (PRAGMA user_version) and a list of steps
// from one version to the next (user_base.cpp); Open brings an older file up
// to this version in one transaction, keeping every row and password.
//
// Passwords live in a table of their own (userId, hash, failedLogins, and
// the row of wrong ones for the account's slow-down): a user's columns never
// carry the hash, so nothing that shows or copies a user's values can reach
// it. A user who is deleted loses the password with the row.
//
// One UserBase is one connection, for one thread at a time.
class UserBase {
public:
    UserBase() = default;
    ~UserBase();
    UserBase(const UserBase&) = delete;
    UserBase& operator=(const UserBase&) = delete;

    // Opens (creating when missing) the database file, brings its layout up
    // to this version and makes sure the guest account exists. False with
    // a message otherwise (a file of a later version, names that collide
    // under the folding, a base that cannot be read or written).
    bool Open(const std::string& path, std::string& error);

    // How long a statement waits for a lock another connection holds before
    // it fails (10 s from Open).
    void SetBusyTimeout(std::chrono::milliseconds wait);

    // Adds a user with the default settings changed by `assignments`
    // (column=value). False with the reason when refused.
    bool Add(const std::string& name, const std::vector<std::string>& assignments, std::string& error);
    // Changes columns of an existing user (matched without regard to case).
    bool Set(const std::string& name, const std::vector<std::string>& assignments, std::string& error);
    // Removes a user (matched without regard to case). False with the
    // reason when there is none of that name.
    bool Remove(const std::string& name, std::string& error);
    std::optional<User> Find(const std::string& name, std::string& error);
    std::vector<std::string> Names(std::string& error);
    // How many users there are (the guest among them).
    std::optional<int64_t> CountUsers(std::string& error);

    // A caller logs in by name alone (the tests' and the sysop's shortcut;
    // the server checks a password first and uses LogInAccount): the user
    // of that name, or the guest for an empty or unknown name.
    std::optional<User> LogIn(const std::string& typedName, const std::string& today, const std::string& dateOn,
                              const std::string& timeOn, std::string& error);

    // The account a name names (matched as a login matches it), with its
    // password hash; none and no error when there is no such user.
    std::optional<Account> FindAccount(const std::string& name, std::string& error);

    // Whether Add would take the user (nothing is written).
    bool CanAdd(const std::string& name, const std::vector<std::string>& assignments, std::string& error);
    // Whether the user exists and may have a password (not the guest).
    bool CanHavePassword(const std::string& name, std::string& error);

    // Adds a user with a password hash, in one step. With `maxUsers` (not
    // 0) refused when the base holds that many users already.
    bool Add(const std::string& name, const std::vector<std::string>& assignments, const std::string& passwordHash,
             std::string& error, int64_t maxUsers = 0);
    // Sets a user's password hash (the guest has none). Failed logins start
    // again from none.
    bool SetPasswordHash(const std::string& name, const std::string& passwordHash, std::string& error);

    struct PasswordState {
        bool set = false;
        int failedLogins = 0;  // wrong passwords since the last good login
        AccountRow row;        // the wrong ones in a row (account_slowdown.h), as stored
    };
    std::optional<PasswordState> PasswordStateOf(int64_t id, std::string& error);

    // The wrong passwords counted for the user, and their row, start again
    // from none (the sysop's word: tqnode user set NAME failedLogins=0).
    bool ResetFailedLogins(int64_t id, std::string& error);

    // What the server does for a caller, each on the account by id and name.
    enum class Outcome {
        Done,
        Gone,    // no account of that id and name (deleted or renamed meanwhile; for a login, its password changed)
        Failed,  // the user base could not be used: `error`
    };

    // What a password check needs, read when the password is checked: the
    // hash (none: not set) and the account's row of wrong passwords.
    struct CheckFacts {
        std::optional<std::string> passwordHash;
        AccountRow row;
    };
    Outcome ReadForCheck(const Account& account, CheckFacts& facts, std::string& error);

    // A wrong password for the account at `nowMs`: counted (up to the
    // largest int32) and added to its row, which `row` gets.
    Outcome CountFailedLogin(const Account& account, int64_t nowMs, AccountRow& row, std::string& error);

    // The login of an account whose password has been checked against
    // `checkedHash` (none: no check, as for the guest): the hash must still
    // be the account's. Counts the call (timesOn), starts a new day's time
    // when the last call was on another day, records this call's date and
    // time for the next one, and ends the row of wrong passwords. `user` is
    // filled as the door's drop file wants it, with the previous call's date
    // and time; `failedBefore` and `rowBefore` tell what was wrong since the
    // last good login. `today` is YYYY-MM-DD, `dateOn` and `timeOn` the
    // texts for the record.
    struct LoginNotes {
        int failedBefore = 0;
        AccountRow rowBefore;
    };
    Outcome LogInAccount(const Account& account, const std::optional<std::string>& checkedHash,
                         const std::string& today, const std::string& dateOn, const std::string& timeOn,
                         std::optional<User>& user, LoginNotes& notes, std::string& error);

    // After the door: stores the time left and the sysop's switches from the
    // drop file the door wrote back, in the user `id` of name `name`.
    Outcome StoreSessionEnd(int64_t id, const std::string& name, const DoorInfo& record, std::string& error);

    // The database itself, for the tables that keep their own file here
    // (ssh_keys.h).
    sqlite3* Database() const { return db_; }

private:
    bool Exec(const char* sql, std::string& error);
    bool Migrate(std::string& error);
    bool Validate(const std::string& column, const std::string& value, std::string& normalised,
                  std::string& error);
    bool UpdateColumns(int64_t id, const std::vector<UserValue>& values, std::string& error);
    std::optional<User> LoadById(int64_t id, std::string& error);
    std::optional<int64_t> IdOf(const std::string& name, std::string& error);
    Outcome IdOfAccount(int64_t id, const std::string& name, std::string& error);
    Outcome LogInLocked(const Account& account, const std::optional<std::string>& checkedHash,
                        const std::string& today, const std::string& dateOn, const std::string& timeOn,
                        std::optional<User>& user, LoginNotes& notes, std::string& error);
    bool NameTaken(const std::string& name, int64_t id, std::string& error);

    sqlite3* db_ = nullptr;
};

// Fills a drop file record from a user: every column named like a drop file
// field. Fields the user has no column for (localMode, baudRate of the
// line...) are left for the caller to set. Problems (a value a sysop put in
// by hand that the field cannot hold) are reported, and the field left as is.
void FillDropFile(const User& user, DoorInfo& record, std::string& problems);

// A user name as the sysop or a caller may give it: 1 to 30 characters of
// code page 437 without control characters, blanks trimmed at both ends.
bool NormaliseUserName(const std::string& utf8, std::string& name, std::string& error);

}  // namespace tqnode
