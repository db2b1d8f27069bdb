#include "tools/tqnode/accounts/user_base.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/host/cp437.h"
#include "tools/tqnode/base/nearest_name.h"
#include "tools/tqnode/dropfiles/records.h"
#include "tools/tqnode/accounts/user_name.h"

namespace tqnode {
namespace {

enum class ColumnType { Text, Integer, Real };

struct Column {
    const char* name;
    ColumnType type;
    const char* userDefault;   // a new user's value
    const char* guestDefault;  // the guest account's value
    bool dropFileField;        // a drop file field of the same name takes it
};

// Column names are constants of this table only; they are the only names
// that ever appear in SQL text. userName is first.
constexpr Column kColumns[] = {
    {"userName", ColumnType::Text, "", kGuestName, true},
    {"userLocation", ColumnType::Text, "", "Somewhere", true},
    {"confAccess", ColumnType::Text, "A", "A", true},
    {"ratio", ColumnType::Integer, "0", "0", true},
    {"ratioType", ColumnType::Integer, "4", "4", true},
    {"securityLevel", ColumnType::Integer, "20", "10", true},
    {"timesOn", ColumnType::Integer, "0", "0", true},
    {"uploadCount", ColumnType::Integer, "0", "0", true},
    {"downloadCount", ColumnType::Integer, "0", "0", true},
    {"uploadBytes", ColumnType::Real, "0", "0", true},
    {"downloadBytes", ColumnType::Real, "0", "0", true},
    {"byteLimit", ColumnType::Integer, "0", "0", true},
    {"messagesPosted", ColumnType::Integer, "0", "0", true},
    {"messagesRead", ColumnType::Integer, "0", "0", true},
    {"topCpsUpload", ColumnType::Integer, "0", "0", true},
    {"topCpsDownload", ColumnType::Integer, "0", "0", true},
    {"lastDateOn", ColumnType::Text, "", "", true},
    {"lastTimeOn", ColumnType::Text, "", "", true},
    {"timeLeftSecs", ColumnType::Integer, "3600", "1800", true},
    {"sentBy", ColumnType::Text, "", "", true},
    {"graphics", ColumnType::Text, "ANS", "ANS", true},
    {"flagS", ColumnType::Integer, "0", "0", true},
    {"sysopAvailable", ColumnType::Integer, "1", "1", true},
    {"statusBarOn", ColumnType::Integer, "1", "1", true},
    {"captureOn", ColumnType::Integer, "0", "0", true},
    {"flagF", ColumnType::Integer, "0", "0", true},
    {"dailySecs", ColumnType::Integer, "3600", "1800", false},
    {"lastCallDay", ColumnType::Text, "", "", false},
};
constexpr size_t kColumnCount = sizeof kColumns / sizeof kColumns[0];

int CompareNamesForSql(void*, int lengthA, const void* a, int lengthB, const void* b) {
    return CompareUserNames(std::string(static_cast<const char*>(a), static_cast<size_t>(lengthA)),
                            std::string(static_cast<const char*>(b), static_cast<size_t>(lengthB)));
}

const Column* FindColumn(const std::string& name) {
    for (const Column& c : kColumns)
        if (name == c.name) return &c;
    return nullptr;
}

// A prepared statement that finalises itself.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) { ok_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) == SQLITE_OK; }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool Ok() const { return ok_; }
    sqlite3_stmt* Get() { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool ok_ = false;
};

// Values reach here validated. strtod, unlike std::stod, takes a subnormal
// amount (5e-324) as the number it is: its ERANGE only says "tiny".
bool BindValue(sqlite3_stmt* stmt, int index, const Column& column, const std::string& value) {
    switch (column.type) {
    case ColumnType::Text: return sqlite3_bind_text(stmt, index, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    case ColumnType::Integer: return sqlite3_bind_int64(stmt, index, std::strtoll(value.c_str(), nullptr, 10)) == SQLITE_OK;
    case ColumnType::Real: return sqlite3_bind_double(stmt, index, std::strtod(value.c_str(), nullptr)) == SQLITE_OK;
    }
    return false;
}

constexpr int64_t kInt32Max = 2147483647;

// One more of a count kept in an int32 field, staying at the field's limit.
std::string CountedOnce(const std::string& count) {
    int64_t n = std::strtoll(count.c_str(), nullptr, 10);
    return std::to_string(n >= kInt32Max ? kInt32Max : n < 0 ? 1 : n + 1);
}

std::string ColumnText(sqlite3_stmt* stmt, int index, const Column& column) {
    switch (column.type) {
    case ColumnType::Text: {
        const unsigned char* text = sqlite3_column_text(stmt, index);
        return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, index))) : std::string();
    }
    case ColumnType::Integer: return std::to_string(sqlite3_column_int64(stmt, index));
    case ColumnType::Real: {
        // Shortest exact form, through the drop file field's own formatting.
        DoorInfo scratch;
        double d = sqlite3_column_double(stmt, index);
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        scratch.setUploadBytesBits(bits);
        return FieldValueText(scratch.bytes, *FindField(RecordKind::DropFile, "uploadBytes"));
    }
    }
    return {};
}

std::string DbError(sqlite3* db, const char* what) { return std::string(what) + ": " + sqlite3_errmsg(db); }

// Adds a row with every column, `valueOf(i)` the value of kColumns[i].
// Returns SQLite's result of the step (SQLITE_DONE when the row went in);
// on anything else `error` says what went wrong, `what` naming the step.
template <typename ValueOf>
int InsertRow(sqlite3* db, const char* verb, ValueOf valueOf, const char* what, std::string& error) {
    std::string insert = std::string(verb) + " INTO users (";
    std::string placeholders;
    for (size_t i = 0; i < kColumnCount; ++i) {
        insert += std::string(i ? ", " : "") + kColumns[i].name;
        placeholders += i ? ", ?" : "?";
    }
    insert += ") VALUES (" + placeholders + ")";
    Statement stmt(db, insert);
    if (!stmt.Ok()) {
        error = DbError(db, "user base");
        return SQLITE_ERROR;
    }
    for (size_t i = 0; i < kColumnCount; ++i) BindValue(stmt.Get(), static_cast<int>(i + 1), kColumns[i], valueOf(i));
    int rc = sqlite3_step(stmt.Get());
    if (rc != SQLITE_DONE) error = DbError(db, what);
    return rc;
}

// "field=value", parted at its first '='.
bool SplitAssignment(const std::string& assignment, std::string& column, std::string& value, std::string& error) {
    size_t equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0) {
        error = "expected field=value, got \"" + assignment + "\"";
        return false;
    }
    column = assignment.substr(0, equals);
    value = assignment.substr(equals + 1);
    return true;
}

}  // namespace

const std::string* User::Find(const std::string& column) const {
    for (const UserValue& v : values)
        if (v.name == column) return &v.value;
    return nullptr;
}

bool NormaliseUserName(const std::string& utf8, std::string& name, std::string& error) {
    size_t first = utf8.find_first_not_of(' ');
    size_t last = utf8.find_last_not_of(' ');
    std::string trimmed = first == std::string::npos ? std::string() : utf8.substr(first, last - first + 1);
    auto bytes = hostpc::Utf8ToCp437(trimmed);
    if (!bytes) {
        error = "a user name must be text that code page 437 can hold";
        return false;
    }
    if (bytes->empty() || bytes->size() > DoorInfo::kUserNameRoom - 1) {
        error = "a user name has 1 to 30 characters";
        return false;
    }
    for (unsigned char c : *bytes)
        if (c < 0x20 || c == 0x7F) {
            error = "a user name holds no control characters";
            return false;
        }
    name = trimmed;
    return true;
}

UserBase::~UserBase() {
    if (db_) sqlite3_close(db_);
}

bool UserBase::Exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        error = std::string("user base: ") + (message ? message : "error");
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool UserBase::Open(const std::string& path, std::string& error) {
    // Made readable by the sysop's account alone: it holds the password
    // hashes. SQLite gives its journal files the database file's mode.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        error = "cannot open the user base " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        return false;
    }
    sqlite3_busy_timeout(db_, 10000);
    // Names are looked up without regard to case for every letter code page
    // 437 has in both cases; the column's own NOCASE knows ASCII only.
    sqlite3_create_collation_v2(db_, "USERNAME", SQLITE_UTF8, nullptr, CompareNamesForSql, nullptr);
    if (!Exec("PRAGMA journal_mode=WAL", error) || !Exec("PRAGMA synchronous=NORMAL", error)) return false;
    std::string create = "CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY";
    for (const Column& c : kColumns) {
        create += std::string(", ") + c.name;
        create += c.type == ColumnType::Text ? " TEXT" : c.type == ColumnType::Integer ? " INTEGER" : " REAL";
        create += " NOT NULL";
        if (std::strcmp(c.name, "userName") == 0) create += " UNIQUE COLLATE NOCASE";
    }
    create += ")";
    if (!Exec(create.c_str(), error)) return false;
    if (!Exec("CREATE TABLE IF NOT EXISTS passwords (userId INTEGER PRIMARY KEY, hash TEXT NOT NULL, "
              "failedLogins INTEGER NOT NULL DEFAULT 0)",
              error) ||
        !Exec("CREATE TRIGGER IF NOT EXISTS passwordGoesWithUser AFTER DELETE ON users "
              "BEGIN DELETE FROM passwords WHERE userId = old.id; END",
              error))
        return false;
    // The guest account exists unless the sysop renamed or removed it; it
    // is then made again.
    auto guestValue = [](size_t i) { return std::string(kColumns[i].guestDefault); };
    return InsertRow(db_, "INSERT OR IGNORE", guestValue, "user base: adding the guest account", error) == SQLITE_DONE;
}

bool UserBase::Validate(const std::string& column, const std::string& value, std::string& normalised,
                        std::string& error) {
    const Column* c = FindColumn(column);
    if (!c) {
        std::vector<std::string> names;
        for (const Column& known : kColumns) names.push_back(known.name);
        error = "a user has no field \"" + column + "\"" + DidYouMean(column, names) +
                " (tqnode user show NAME lists them)";
        return false;
    }
    if (column == "userName") return NormaliseUserName(value, normalised, error);
    if (c->dropFileField) {
        // The drop file field decides what the value may be.
        DoorInfo scratch;
        error = ApplyAssignment(RecordKind::DropFile, scratch.bytes, column + "=" + value);
        if (!error.empty()) return false;
        normalised = FieldValueText(scratch.bytes, *FindField(RecordKind::DropFile, column));
        return true;
    }
    if (column == "dailySecs") {
        if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos ||
            std::stoll(value) > INT32_MAX) {
            error = "dailySecs must be a whole number from 0 to 2147483647, got \"" + value + "\"";
            return false;
        }
        normalised = std::to_string(std::stoll(value));
        return true;
    }
    // lastCallDay: YYYY-MM-DD or empty.
    if (!value.empty() && (value.size() != 10 || value[4] != '-' || value[7] != '-')) {
        error = "lastCallDay must be YYYY-MM-DD or empty";
        return false;
    }
    normalised = value;
    return true;
}

std::optional<int64_t> UserBase::IdOf(const std::string& name, std::string& error) {
    Statement stmt(db_, "SELECT id FROM users WHERE userName = ?1 COLLATE USERNAME");
    if (!stmt.Ok()) {
        error = DbError(db_, "user base");
        return std::nullopt;
    }
    sqlite3_bind_text(stmt.Get(), 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt.Get());
    if (rc == SQLITE_ROW) return sqlite3_column_int64(stmt.Get(), 0);
    if (rc != SQLITE_DONE) error = DbError(db_, "user base");
    return std::nullopt;
}

std::optional<User> UserBase::LoadById(int64_t id, std::string& error) {
    std::string select = "SELECT id";
    for (const Column& c : kColumns) select += std::string(", ") + c.name;
    select += " FROM users WHERE id = ?1";
    Statement stmt(db_, select);
    if (!stmt.Ok()) {
        error = DbError(db_, "user base");
        return std::nullopt;
    }
    sqlite3_bind_int64(stmt.Get(), 1, id);
    int rc = sqlite3_step(stmt.Get());
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) error = DbError(db_, "user base");
        return std::nullopt;
    }
    User user;
    user.id = sqlite3_column_int64(stmt.Get(), 0);
    for (size_t i = 0; i < kColumnCount; ++i)
        user.values.push_back({kColumns[i].name, ColumnText(stmt.Get(), static_cast<int>(i + 1), kColumns[i])});
    return user;
}

// Whether another user than `id` (0: any) has that name, matched as a login
// matches it; the message in `error` when so, or when the base failed.
bool UserBase::NameTaken(const std::string& name, int64_t id, std::string& error) {
    std::string failed;
    auto other = IdOf(name, failed);
    if (!failed.empty()) {
        error = failed;
        return true;
    }
    if (!other || *other == id) return false;
    error = "a user named \"" + name + "\" exists already";
    return true;
}

bool UserBase::UpdateColumns(int64_t id, const std::vector<UserValue>& values, std::string& error) {
    if (values.empty()) return true;
    for (const UserValue& v : values)
        if (v.name == "userName" && NameTaken(v.value, id, error)) return false;
    std::string update = "UPDATE users SET ";
    for (size_t i = 0; i < values.size(); ++i) {
        const Column* c = FindColumn(values[i].name);
        if (!c) {
            error = "unknown user field \"" + values[i].name + "\"";
            return false;
        }
        update += std::string(i ? ", " : "") + c->name + " = ?" + std::to_string(i + 1);
    }
    update += " WHERE id = ?" + std::to_string(values.size() + 1);
    Statement stmt(db_, update);
    if (!stmt.Ok()) {
        error = DbError(db_, "user base");
        return false;
    }
    for (size_t i = 0; i < values.size(); ++i)
        BindValue(stmt.Get(), static_cast<int>(i + 1), *FindColumn(values[i].name), values[i].value);
    sqlite3_bind_int64(stmt.Get(), static_cast<int>(values.size() + 1), id);
    int rc = sqlite3_step(stmt.Get());
    if (rc != SQLITE_DONE) {
        error = rc == SQLITE_CONSTRAINT ? std::string("a user of that name exists already") : DbError(db_, "user base");
        return false;
    }
    return true;
}

bool UserBase::Add(const std::string& rawName, const std::vector<std::string>& assignments, std::string& error) {
    std::string name;
    if (!NormaliseUserName(rawName, name, error)) return false;
    std::vector<UserValue> values;
    for (const Column& c : kColumns) values.push_back({c.name, c.userDefault});
    values[0].value = name;
    for (const std::string& a : assignments) {
        std::string column, value, normalised;
        if (!SplitAssignment(a, column, value, error) || !Validate(column, value, normalised, error)) return false;
        for (UserValue& v : values)
            if (v.name == column) v.value = normalised;
    }
    if (NameTaken(name, 0, error)) return false;
    int rc = InsertRow(db_, "INSERT", [&values](size_t i) { return values[i].value; }, "user base", error);
    if (rc == SQLITE_CONSTRAINT) error = "a user named \"" + name + "\" exists already";
    return rc == SQLITE_DONE;
}

bool UserBase::Set(const std::string& name, const std::vector<std::string>& assignments, std::string& error) {
    std::vector<UserValue> values;
    for (const std::string& a : assignments) {
        std::string column, value, normalised;
        if (!SplitAssignment(a, column, value, error) || !Validate(column, value, normalised, error)) return false;
        values.push_back({column, normalised});
    }
    auto id = IdOf(name, error);
    if (!id) {
        if (error.empty()) error = "no user named \"" + name + "\"";
        return false;
    }
    return UpdateColumns(*id, values, error);
}

bool UserBase::Remove(const std::string& name, std::string& error) {
    Statement stmt(db_, "DELETE FROM users WHERE userName = ?1 COLLATE USERNAME");
    if (!stmt.Ok()) {
        error = DbError(db_, "user base");
        return false;
    }
    sqlite3_bind_text(stmt.Get(), 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt.Get()) != SQLITE_DONE) {
        error = DbError(db_, "user base");
        return false;
    }
    if (sqlite3_changes(db_) == 0) {
        error = "no user named \"" + name + "\"";
        return false;
    }
    return true;
}

std::optional<User> UserBase::Find(const std::string& name, std::string& error) {
    auto id = IdOf(name, error);
    if (!id) return std::nullopt;
    return LoadById(*id, error);
}

std::vector<std::string> UserBase::Names(std::string& error) {
    std::vector<std::string> names;
    Statement stmt(db_, "SELECT userName FROM users ORDER BY id");
    if (!stmt.Ok()) {
        error = DbError(db_, "user base");
        return names;
    }
    while (sqlite3_step(stmt.Get()) == SQLITE_ROW)
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt.Get(), 0)));
    return names;
}

std::optional<User> UserBase::LogIn(const std::string& typedName, const std::string& today, const std::string& dateOn,
                                    const std::string& timeOn, std::string& error) {
    std::optional<int64_t> id;
    std::string name, ignored;
    if (NormaliseUserName(typedName, name, ignored)) id = IdOf(name, error);
    if (!id && error.empty()) id = IdOf(kGuestName, error);
    if (!id) {
        if (error.empty()) error = "user base: no guest account";
        return std::nullopt;
    }
    int failedBefore = 0;
    return LogInAccount(*id, today, dateOn, timeOn, failedBefore, error);
}

std::optional<User> UserBase::LogInAccount(int64_t id, const std::string& today, const std::string& dateOn,
                                           const std::string& timeOn, int& failedBefore, std::string& error) {
    std::string ignored;
    if (!Exec("BEGIN IMMEDIATE", error)) return std::nullopt;
    std::optional<User> user = LogInLocked(id, today, dateOn, timeOn, failedBefore, error);
    if (!user || !Exec("COMMIT", error)) {
        if (error.empty()) error = "user base: the account is gone";
        Exec("ROLLBACK", ignored);
        return std::nullopt;
    }
    return user;
}

// Inside a transaction: counts the call, starts a new day's time, records
// this call's date and time, and starts the failed logins from none.
std::optional<User> UserBase::LogInLocked(int64_t id, const std::string& today, const std::string& dateOn,
                                          const std::string& timeOn, int& failedBefore, std::string& error) {
    std::optional<User> user = LoadById(id, error);
    if (!user) return std::nullopt;
    auto state = PasswordStateOf(id, error);
    if (!state) return std::nullopt;
    failedBefore = state->failedLogins;
    const std::string* lastDay = user->Find("lastCallDay");
    std::vector<UserValue> updates;
    std::string timesOn = CountedOnce(*user->Find("timesOn"));
    updates.push_back({"timesOn", timesOn});
    if (lastDay && *lastDay != today) updates.push_back({"timeLeftSecs", *user->Find("dailySecs")});
    updates.push_back({"lastCallDay", today});
    updates.push_back({"lastDateOn", dateOn});
    updates.push_back({"lastTimeOn", timeOn});
    if (!UpdateColumns(user->id, updates, error)) return std::nullopt;
    if (failedBefore > 0) {
        Statement reset(db_, "UPDATE passwords SET failedLogins = 0 WHERE userId = ?1");
        if (!reset.Ok() || sqlite3_bind_int64(reset.Get(), 1, id) != SQLITE_OK || sqlite3_step(reset.Get()) != SQLITE_DONE) {
            error = DbError(db_, "user base");
            return std::nullopt;
        }
    }
    // The record gets the new count and time, and the previous call's date.
    for (UserValue& v : user->values) {
        if (v.name == "timesOn") v.value = timesOn;
        if (v.name == "timeLeftSecs" && lastDay && *lastDay != today) v.value = *user->Find("dailySecs");
    }
    return user;
}

std::optional<Account> UserBase::FindAccount(const std::string& name, std::string& error) {
    error.clear();
    Statement stmt(db_,
                   "SELECT users.id, users.userName, passwords.hash FROM users LEFT JOIN passwords "
                   "ON passwords.userId = users.id WHERE users.userName = ?1 COLLATE USERNAME");
    if (!stmt.Ok()) {
        error = DbError(db_, "user base");
        return std::nullopt;
    }
    sqlite3_bind_text(stmt.Get(), 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt.Get());
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) error = DbError(db_, "user base");
        return std::nullopt;
    }
    Account account;
    account.id = sqlite3_column_int64(stmt.Get(), 0);
    account.name = reinterpret_cast<const char*>(sqlite3_column_text(stmt.Get(), 1));
    account.guest = sqlite3_stricmp(account.name.c_str(), kGuestName) == 0;
    if (sqlite3_column_type(stmt.Get(), 2) != SQLITE_NULL)
        account.passwordHash = reinterpret_cast<const char*>(sqlite3_column_text(stmt.Get(), 2));
    return account;
}

bool UserBase::Add(const std::string& name, const std::vector<std::string>& assignments,
                   const std::string& passwordHash, std::string& error) {
    std::string ignored;
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    if (!Add(name, assignments, error) || !SetPasswordHash(name, passwordHash, error) || !Exec("COMMIT", error)) {
        Exec("ROLLBACK", ignored);
        return false;
    }
    return true;
}

bool UserBase::CanAdd(const std::string& name, const std::vector<std::string>& assignments, std::string& error) {
    std::string ignored;
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    bool ok = Add(name, assignments, error);
    Exec("ROLLBACK", ignored);
    return ok;
}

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

bool UserBase::SetPasswordHash(const std::string& name, const std::string& passwordHash, std::string& error) {
    if (!CanHavePassword(name, error)) return false;
    auto account = FindAccount(name, error);
    if (!account) return false;
    Statement stmt(db_, "INSERT OR REPLACE INTO passwords (userId, hash, failedLogins) VALUES (?1, ?2, 0)");
    if (!stmt.Ok()) {
        error = DbError(db_, "user base");
        return false;
    }
    sqlite3_bind_int64(stmt.Get(), 1, account->id);
    sqlite3_bind_text(stmt.Get(), 2, passwordHash.c_str(), static_cast<int>(passwordHash.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt.Get()) != SQLITE_DONE) {
        error = DbError(db_, "user base");
        return false;
    }
    return true;
}

std::optional<UserBase::PasswordState> UserBase::PasswordStateOf(int64_t id, std::string& error) {
    Statement stmt(db_, "SELECT failedLogins FROM passwords WHERE userId = ?1");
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
    } else if (rc != SQLITE_DONE) {
        error = DbError(db_, "user base");
        return std::nullopt;
    }
    return state;
}

bool UserBase::CountFailedLogin(int64_t id, std::string& error) {
    Statement stmt(db_, "UPDATE passwords SET failedLogins = MIN(failedLogins + 1, 2147483647) WHERE userId = ?1");
    if (!stmt.Ok() || sqlite3_bind_int64(stmt.Get(), 1, id) != SQLITE_OK || sqlite3_step(stmt.Get()) != SQLITE_DONE) {
        error = DbError(db_, "user base");
        return false;
    }
    return true;
}

bool UserBase::ResetFailedLogins(int64_t id, std::string& error) {
    Statement stmt(db_, "UPDATE passwords SET failedLogins = 0 WHERE userId = ?1");
    if (!stmt.Ok() || sqlite3_bind_int64(stmt.Get(), 1, id) != SQLITE_OK || sqlite3_step(stmt.Get()) != SQLITE_DONE) {
        error = DbError(db_, "user base");
        return false;
    }
    return true;
}

bool UserBase::StoreSessionEnd(int64_t id, const DoorInfo& record, std::string& error) {
    std::vector<UserValue> values;
    for (const char* name : {"timeLeftSecs", "flagS", "sysopAvailable", "statusBarOn", "captureOn", "flagF"})
        values.push_back({name, FieldValueText(record.bytes, *FindField(RecordKind::DropFile, name))});
    return UpdateColumns(id, values, error);
}

void FillDropFile(const User& user, DoorInfo& record, std::string& problems) {
    for (const UserValue& v : user.values) {
        const Column* c = FindColumn(v.name);
        if (!c || !c->dropFileField) continue;
        std::string error = ApplyAssignment(RecordKind::DropFile, record.bytes, v.name + "=" + v.value);
        if (!error.empty()) problems += error + "\n";
    }
}

}  // namespace tqnode
