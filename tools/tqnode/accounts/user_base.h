// The BBS's user base: one SQLite database (users.db in the BBS directory)
// that every node reads and updates, in WAL mode with a busy timeout so that
// many sessions and the sysop's tool can use it at once. Every statement is
// prepared with parameters; no text from a caller or the sysop is ever
// spliced into SQL.
//
// A user's columns carry the names of the drop file's fields they fill
// (userName, userLocation, securityLevel, timeLeftSecs, flagS, ...), plus
// dailySecs (the time a new day's first call starts with) and lastCallDay.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/lifecycle/door_info.h"
#include "tools/tqnode/accounts/account.h"

namespace tqnode {

constexpr const char* kGuestName = "Guest";

// One column's value as text, in the form `tqnode set` takes for the drop
// file field of the same name (texts as UTF-8).
struct UserValue {
    std::string name;
    std::string value;
};

struct User {
    int64_t id = 0;
    std::vector<UserValue> values;  // every column but id, in table order

    const std::string* Find(const std::string& column) const;
};

// Passwords live in a table of their own (userId, hash, failedLogins): a
// user's columns never carry the hash, so nothing that shows or copies a
// user's values can reach it. A user who is deleted loses the password with
// the row.
class UserBase : public AccountLookup {
public:
    UserBase() = default;
    ~UserBase();
    UserBase(const UserBase&) = delete;
    UserBase& operator=(const UserBase&) = delete;

    // Opens (creating when missing) the database file and makes sure the
    // table and the guest account exist. False with a message otherwise.
    bool Open(const std::string& path, std::string& error);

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

    // A caller logs in: the user of that name, or the guest for an empty or
    // unknown name. Counts the call (timesOn), starts a new day's time when
    // the last call was on another day, and records this call's date and
    // time for the next one. `record` is filled as the door's drop file
    // wants it; the date and time of the previous call go in it.
    // `today` is YYYY-MM-DD, `dateOn` and `timeOn` the texts for the record.
    std::optional<User> LogIn(const std::string& typedName, const std::string& today, const std::string& dateOn,
                              const std::string& timeOn, std::string& error);

    // After the door: stores the time left and the sysop's switches from the
    // drop file the door wrote back.
    bool StoreSessionEnd(int64_t id, const DoorInfo& record, std::string& error);

    // The account of a name (matched as LogIn matches it), with its password
    // hash; none and no error when there is no such user.
    std::optional<Account> FindAccount(const std::string& name, std::string& error) override;

    // Whether Add would take the user (nothing is written).
    bool CanAdd(const std::string& name, const std::vector<std::string>& assignments, std::string& error);
    // Whether the user exists and may have a password (not the guest).
    bool CanHavePassword(const std::string& name, std::string& error);

    // Adds a user with a password hash, in one step.
    bool Add(const std::string& name, const std::vector<std::string>& assignments, const std::string& passwordHash,
             std::string& error);
    // Sets a user's password hash (the guest has none). Failed logins start
    // again from none.
    bool SetPasswordHash(const std::string& name, const std::string& passwordHash, std::string& error);

    struct PasswordState {
        bool set = false;
        int failedLogins = 0;  // wrong passwords since the last good login
    };
    std::optional<PasswordState> PasswordStateOf(int64_t id, std::string& error);

    // A wrong password for the user: counted (up to the largest int32).
    bool CountFailedLogin(int64_t id, std::string& error);
    // The wrong passwords counted for the user start again from none.
    bool ResetFailedLogins(int64_t id, std::string& error);

    // LogIn for an account whose password has been checked (or the guest):
    // counts the call as LogIn does; `failedBefore` gets the wrong passwords
    // since the last good login, which start again from none.
    std::optional<User> LogInAccount(int64_t id, const std::string& today, const std::string& dateOn,
                                     const std::string& timeOn, int& failedBefore, std::string& error);

    // The database itself, for the tables that keep their own file here
    // (ssh_keys.h).
    sqlite3* Database() const { return db_; }

private:
    bool Exec(const char* sql, std::string& error);
    bool Validate(const std::string& column, const std::string& value, std::string& normalised,
                  std::string& error);
    bool UpdateColumns(int64_t id, const std::vector<UserValue>& values, std::string& error);
    std::optional<User> LoadById(int64_t id, std::string& error);
    std::optional<int64_t> IdOf(const std::string& name, std::string& error);
    std::optional<User> LogInLocked(int64_t id, const std::string& today, const std::string& dateOn,
                                    const std::string& timeOn, int& failedBefore, std::string& error);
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
