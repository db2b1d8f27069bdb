// Logins against the user base: the account a name is and what a check
// reads of it, a wrong password counted, the login written (the call
// counted, the day's time), passwords set and their state, and the record
// of a call stored when it ends.
#include "tools/tqnode/accounts/user_base.h"

#include <cstdlib>

#include "tools/tqnode/accounts/user_base_sql.h"
#include "tools/tqnode/accounts/user_name.h"
#include "tools/tqnode/dropfiles/records.h"

namespace tqnode {
namespace {

using user_base_sql::BindAccount;
using user_base_sql::BindText;
using user_base_sql::DbError;
using user_base_sql::Statement;

constexpr int64_t kInt32Max = 2147483647;

// One more of a count kept in an int32 field, staying at the field's limit.
std::string CountedOnce(const std::string& count) {
    // "41" gives "42", "2147483647" stays as it is, and "-5" starts again at "1". Text that is no
    // number reads as 0 and gives "1" too.
    int64_t n = std::strtoll(count.c_str(), nullptr, 10);
    return std::to_string(n >= kInt32Max ? kInt32Max : n < 0 ? 1 : n + 1);
}

}  // namespace

// Logs in by name alone: no checked hash is handed on, so LogInAccount does not compare passwords.
// A name that is not valid or has no account becomes the guest.
std::optional<User> UserBase::LogIn(const std::string& typedName, const std::string& today, const std::string& dateOn,
                                    const std::string& timeOn, std::string& error) {
    std::optional<Account> account;
    std::string name, ignored;
    if (NormaliseUserName(typedName, name, ignored)) account = FindAccount(name, error);
    // FindAccount returns nothing both for an unknown name and for a database error; only `error`
    // tells them apart, and a database error must not turn a user into the guest.
    if (!account && error.empty()) account = FindAccount(kGuestName, error);
    if (!account) {
        if (error.empty()) error = "user base: no guest account";
        return std::nullopt;
    }
    std::optional<User> user;
    LoginNotes notes;
    Outcome outcome = LogInAccount(*account, std::nullopt, today, dateOn, timeOn, user, notes, error);
    if (outcome == Outcome::Gone) error = "user base: the account is gone";
    return outcome == Outcome::Done ? user : std::nullopt;
}

// Wraps LogInLocked in one transaction. BEGIN IMMEDIATE takes the write lock before the first
// read, so no other writer can change the account between the checks and the updates. Unless
// everything is committed, it is all rolled back and `user` is emptied, so a caller gets no record
// of a login that was not stored.
UserBase::Outcome UserBase::LogInAccount(const Account& account, const std::optional<std::string>& checkedHash,
                                         const std::string& today, const std::string& dateOn,
                                         const std::string& timeOn, std::optional<User>& user, LoginNotes& notes,
                                         std::string& error) {
    if (!Exec("BEGIN IMMEDIATE", error)) return Outcome::Failed;
    Outcome outcome = LogInLocked(account, checkedHash, today, dateOn, timeOn, user, notes, error);
    // A commit can fail as well; the outcome then becomes Failed so that the rollback below runs.
    if (outcome == Outcome::Done && !Exec("COMMIT", error)) outcome = Outcome::Failed;
    if (outcome != Outcome::Done) {
        std::string ignored;
        Exec("ROLLBACK", ignored);
        user.reset();
    }
    return outcome;
}

// Inside a transaction: counts the call, starts a new day's time, records
// this call's date and time, and ends the wrong passwords' count and row.
UserBase::Outcome UserBase::LogInLocked(const Account& account, const std::optional<std::string>& checkedHash,
                                        const std::string& today, const std::string& dateOn,
                                        const std::string& timeOn, std::optional<User>& user, LoginNotes& notes,
                                        std::string& error) {
    CheckFacts facts;
    Outcome found = ReadForCheck(account, facts, error);
    if (found != Outcome::Done) return found;
    // If the password was checked against hash A and another program has stored hash B since, the
    // facts read under the lock hold B and the login stops here. A password removed meanwhile
    // differs too, as the optional is then empty.
    if (checkedHash && facts.passwordHash != checkedHash) return Outcome::Gone;  // a new password since the check
    user = LoadById(account.id, error);
    // LoadById without a user and without an error means that the row is not there.
    if (!user) return error.empty() ? Outcome::Gone : Outcome::Failed;
    auto state = PasswordStateOf(account.id, error);
    if (!state) return Outcome::Failed;
    // Taken before the reset below, so the caller can still tell how many wrong passwords came
    // before this login.
    notes.failedBefore = state->failedLogins;
    notes.rowBefore = CurrentRow(state->row, WallClockMs());
    const std::string* lastDay = user->Find("lastCallDay");
    // The days are compared as text, and a record without lastCallDay does not count as a new day.
    bool newDay = lastDay && *lastDay != today;
    std::vector<UserValue> updates;
    std::string timesOn = CountedOnce(*user->Find("timesOn"));
    updates.push_back({"timesOn", timesOn});
    // With dailySecs 3600 and 120 seconds left, the first call of a new day starts at 3600, while
    // a second call on the same day keeps the 120.
    if (newDay) updates.push_back({"timeLeftSecs", *user->Find("dailySecs")});
    updates.push_back({"lastCallDay", today});
    updates.push_back({"lastDateOn", dateOn});
    updates.push_back({"lastTimeOn", timeOn});
    if (!UpdateColumns(account.id, updates, error)) return Outcome::Failed;
    // Skipped when there is nothing to clear, which saves a write. An account without a password
    // has no row to reset.
    if (state->set && (state->failedLogins > 0 || state->row.failedInRow > 0) && !ResetFailedLogins(account.id, error))
        return Outcome::Failed;
    // The record gets the new count and time, and the previous call's date.
    for (UserValue& v : user->values) {
        if (v.name == "timesOn") v.value = timesOn;
        if (v.name == "timeLeftSecs" && newDay) v.value = *user->Find("dailySecs");
    }
    return Outcome::Done;
}

// Clears `error` first, so that after an empty result an empty `error` means "no such name". The
// lookup goes by the folded name, and the LEFT JOIN still finds a user without a password, whose
// passwordHash then stays unset.
std::optional<Account> UserBase::FindAccount(const std::string& name, std::string& error) {
    error.clear();
    Statement stmt(db_,
                   "SELECT users.id, users.userName, passwords.hash FROM users LEFT JOIN passwords "
                   "ON passwords.userId = users.id WHERE users.foldedName = ?1");
    if (!stmt.Ok()) {
        error = DbError(db_, "user base");
        return std::nullopt;
    }
    BindText(stmt, 1, FoldUserName(name));
    int rc = sqlite3_step(stmt.Get());
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) error = DbError(db_, "user base");
        return std::nullopt;
    }
    Account account;
    account.id = sqlite3_column_int64(stmt.Get(), 0);
    account.name = reinterpret_cast<const char*>(sqlite3_column_text(stmt.Get(), 1));
    // Decided by the folded name, so the guest is recognised in whatever case the row spells it.
    account.guest = FoldUserName(account.name) == FoldUserName(kGuestName);
    if (sqlite3_column_type(stmt.Get(), 2) != SQLITE_NULL)
        account.passwordHash = reinterpret_cast<const char*>(sqlite3_column_text(stmt.Get(), 2));
    return account;
}

// Reads the account afresh by id and name together, so one that was deleted or given another name
// since it was found matches no row and is Gone. LogInLocked and CountFailedLogin call it inside
// their transactions, which keeps the facts true until they write.
UserBase::Outcome UserBase::ReadForCheck(const Account& account, CheckFacts& facts, std::string& error) {
    Statement stmt(db_,
                   "SELECT passwords.hash, passwords.failedInRow, passwords.lastFailedAtMs FROM users "
                   "LEFT JOIN passwords ON passwords.userId = users.id WHERE users.id = ?1 AND users.foldedName = ?2");
    if (!stmt.Ok() || !BindAccount(stmt, account.id, account.name)) {
        error = DbError(db_, "user base");
        return Outcome::Failed;
    }
    int rc = sqlite3_step(stmt.Get());
    if (rc == SQLITE_DONE) return Outcome::Gone;
    if (rc != SQLITE_ROW) {
        error = DbError(db_, "user base");
        return Outcome::Failed;
    }
    // Starts from empty facts, so without a password no hash or failure row from an earlier use of
    // `facts` remains.
    facts = CheckFacts{};
    if (sqlite3_column_type(stmt.Get(), 0) != SQLITE_NULL) {
        facts.passwordHash = reinterpret_cast<const char*>(sqlite3_column_text(stmt.Get(), 0));
        facts.row.failedInRow = sqlite3_column_int(stmt.Get(), 1);
        facts.row.lastFailedAtMs = sqlite3_column_int64(stmt.Get(), 2);
    }
    return Outcome::Done;
}

// Counts one wrong password. The row is read again under the write lock, so of two failures at the
// same time the second builds on the first and neither is lost.
UserBase::Outcome UserBase::CountFailedLogin(const Account& account, int64_t nowMs, AccountRow& row,
                                             std::string& error) {
    if (!Exec("BEGIN IMMEDIATE", error)) return Outcome::Failed;
    CheckFacts facts;
    Outcome outcome = ReadForCheck(account, facts, error);
    // Without a password the transaction commits unchanged, the outcome is still Done, and `row`
    // keeps what the caller put in it.
    if (outcome == Outcome::Done && facts.passwordHash) {  // an account without a password has no count
        // Worked out from the row just read, and handed to the caller as well as stored.
        row = RowAfterFailure(facts.row, nowMs);
        Statement stmt(db_,
                       "UPDATE passwords SET failedLogins = MIN(failedLogins + 1, 2147483647), failedInRow = ?2, "
                       "lastFailedAtMs = ?3 WHERE userId = ?1");
        if (!stmt.Ok() || sqlite3_bind_int64(stmt.Get(), 1, account.id) != SQLITE_OK ||
            sqlite3_bind_int(stmt.Get(), 2, row.failedInRow) != SQLITE_OK ||
            sqlite3_bind_int64(stmt.Get(), 3, row.lastFailedAtMs) != SQLITE_OK || sqlite3_step(stmt.Get()) != SQLITE_DONE) {
            error = DbError(db_, "user base");
            outcome = Outcome::Failed;
        }
    }
    if (outcome == Outcome::Done && !Exec("COMMIT", error)) outcome = Outcome::Failed;
    if (outcome != Outcome::Done) {
        std::string ignored;
        Exec("ROLLBACK", ignored);
    }
    return outcome;
}

// Adds the user and the password in one transaction, so a failure at either leaves no user without
// a password. The Add without a hash and SetPasswordHash run inside this transaction, so they must
// not begin one of their own.
bool UserBase::Add(const std::string& name, const std::vector<std::string>& assignments,
                   const std::string& passwordHash, std::string& error, int64_t maxUsers) {
    std::string ignored;
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    bool ok = true;
    // Counted under the write lock, so two newcomers cannot both take the last place. With
    // maxUsers 100, a count of 99 lets one more in and 100 refuses; 0 or less means no limit.
    if (maxUsers > 0) {
        auto count = CountUsers(error);
        ok = count.has_value();
        if (ok && *count >= maxUsers) {
            error = "this BBS takes no more new users (it has " + std::to_string(*count) + ")";
            ok = false;
        }
    }
    if (!ok || !Add(name, assignments, error) || !SetPasswordHash(name, passwordHash, error) || !Exec("COMMIT", error)) {
        // The rollback writes to `ignored`, so the caller keeps the reason for the failure.
        Exec("ROLLBACK", ignored);
        return false;
    }
    return true;
}

// Tries the real Add and always rolls it back, so the answer follows the same rules as adding. It
// holds only for that moment: another program may take the name afterwards, and the later Add can
// still refuse.
bool UserBase::CanAdd(const std::string& name, const std::vector<std::string>& assignments, std::string& error) {
    std::string ignored;
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    bool ok = Add(name, assignments, error);
    Exec("ROLLBACK", ignored);
    return ok;
}

// SetPasswordHash asks this first, so the guest's refusal holds for every hash set through it.
bool UserBase::CanHavePassword(const std::string& name, std::string& error) {
    auto account = FindAccount(name, error);
    if (!account) {
        if (error.empty()) error = "no user named \"" + name + "\"";
        return false;
    }
    if (account->guest) {
        error = "the guest account has no password (serve --no-guest turns it off)";
        return false;
    }
    return true;
}

// Opens no transaction, so that Add can call it within its own. A first password inserts a row,
// where failedInRow and lastFailedAtMs take the columns' default of 0; a later one changes only
// the hash and failedLogins.
bool UserBase::SetPasswordHash(const std::string& name, const std::string& passwordHash, std::string& error) {
    if (!CanHavePassword(name, error)) return false;
    // Looked up a second time for the id, as CanHavePassword answers only yes or no.
    auto account = FindAccount(name, error);
    if (!account) return false;
    // The wrong passwords since the last login start again; the row of them
    // stays, so a new password does not hand guessers a fresh start.
    Statement stmt(db_,
                   "INSERT INTO passwords (userId, hash, failedLogins) VALUES (?1, ?2, 0) "
                   "ON CONFLICT (userId) DO UPDATE SET hash = excluded.hash, failedLogins = 0");
    if (!stmt.Ok()) {
        error = DbError(db_, "user base");
        return false;
    }
    sqlite3_bind_int64(stmt.Get(), 1, account->id);
    BindText(stmt, 2, passwordHash);
    if (sqlite3_step(stmt.Get()) != SQLITE_DONE) {
        error = DbError(db_, "user base");
        return false;
    }
    return true;
}

// An empty result means a database error. An id without a passwords row is no error: it gives a
// default state in which `set` was not turned on here.
std::optional<UserBase::PasswordState> UserBase::PasswordStateOf(int64_t id, std::string& error) {
    Statement stmt(db_, "SELECT failedLogins, failedInRow, lastFailedAtMs FROM passwords WHERE userId = ?1");
    if (!stmt.Ok()) {
        error = DbError(db_, "user base");
        return std::nullopt;
    }
    sqlite3_bind_int64(stmt.Get(), 1, id);
    PasswordState state;
    int rc = sqlite3_step(stmt.Get());
    if (rc == SQLITE_ROW) {
        state.set = true;
        state.failedLogins = static_cast<int>(sqlite3_column_int64(stmt.Get(), 0));
        state.row.failedInRow = sqlite3_column_int(stmt.Get(), 1);
        state.row.lastFailedAtMs = sqlite3_column_int64(stmt.Get(), 2);
    } else if (rc != SQLITE_DONE) {
        error = DbError(db_, "user base");
        return std::nullopt;
    }
    return state;
}

// Leaves lastFailedAtMs as it was. An id without a passwords row updates nothing and still
// succeeds.
bool UserBase::ResetFailedLogins(int64_t id, std::string& error) {
    Statement stmt(db_, "UPDATE passwords SET failedLogins = 0, failedInRow = 0 WHERE userId = ?1");
    if (!stmt.Ok() || sqlite3_bind_int64(stmt.Get(), 1, id) != SQLITE_OK || sqlite3_step(stmt.Get()) != SQLITE_DONE) {
        error = DbError(db_, "user base");
        return false;
    }
    return true;
}

// Writes back what the call changed in the user's record. The account is looked up again inside
// the transaction, because it may have gone during the call; any outcome but Done stores nothing.
UserBase::Outcome UserBase::StoreSessionEnd(int64_t id, const std::string& name, const DoorInfo& record,
                                            std::string& error) {
    std::vector<UserValue> values;
    // Each name must be a field of the drop file record, as FindField's result is used directly,
    // and a column of the users table too. The texts are made before the transaction, which keeps
    // the write lock short.
    for (const char* field : {"timeLeftSecs", "flagS", "sysopAvailable", "statusBarOn", "captureOn", "flagF"})
        values.push_back({field, FieldValueText(record.bytes, *FindField(RecordKind::DropFile, field))});
    if (!Exec("BEGIN IMMEDIATE", error)) return Outcome::Failed;
    Outcome outcome = IdOfAccount(id, name, error);
    // The update and the commit must both succeed; an outcome other than Done from the lookup
    // passes through unchanged.
    if (outcome == Outcome::Done && (!UpdateColumns(id, values, error) || !Exec("COMMIT", error)))
        outcome = Outcome::Failed;
    if (outcome != Outcome::Done) {
        std::string ignored;
        Exec("ROLLBACK", ignored);
    }
    return outcome;
}

}  // namespace tqnode
