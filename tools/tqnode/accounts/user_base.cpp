#include "tools/tqnode/accounts/user_base.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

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
// that ever appear in SQL text. userName is first. A column added later goes
// at the end, with a layout step that adds it to the files of before (the
// first layout had the first kFirstLayoutColumns of them).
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
constexpr size_t kFirstLayoutColumns = 28;
static_assert(kColumnCount >= kFirstLayoutColumns);

// foldUserName(text) in SQL: the migration's way to fill the folded names
// of the rows it keeps.
void FoldNameForSql(sqlite3_context* context, int, sqlite3_value** arguments) {
    const unsigned char* text = sqlite3_value_text(arguments[0]);
    if (!text) {
        sqlite3_result_null(context);
        return;
    }
    std::string folded = FoldUserName(std::string(reinterpret_cast<const char*>(text),
                                                  static_cast<size_t>(sqlite3_value_bytes(arguments[0]))));
    sqlite3_result_text(context, folded.c_str(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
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

// Adds a row with every column, `valueOf(i)` the value of kColumns[i] (the
// first of them the name, whose folded form goes with it). Returns SQLite's
// result of the step (SQLITE_DONE when the row went in); on anything else
// `error` says what went wrong, `what` naming the step.
template <typename ValueOf>
int InsertRow(sqlite3* db, const char* verb, ValueOf valueOf, const char* what, std::string& error) {
    std::string insert = std::string(verb) + " INTO users (";
    std::string placeholders;
    for (size_t i = 0; i < kColumnCount; ++i) {
        insert += std::string(i ? ", " : "") + kColumns[i].name;
        placeholders += i ? ", ?" : "?";
    }
    insert += ", foldedName) VALUES (" + placeholders + ", ?)";
    Statement stmt(db, insert);
    if (!stmt.Ok()) {
        error = DbError(db, "user base");
        return SQLITE_ERROR;
    }
    for (size_t i = 0; i < kColumnCount; ++i) BindValue(stmt.Get(), static_cast<int>(i + 1), kColumns[i], valueOf(i));
    std::string folded = FoldUserName(valueOf(0));
    sqlite3_bind_text(stmt.Get(), static_cast<int>(kColumnCount + 1), folded.c_str(), static_cast<int>(folded.size()),
                      SQLITE_TRANSIENT);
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

// ---------------------------------------------------------------------------
// The layout of users.db and its versions. PRAGMA user_version tells which
// version a file has; version 0 is the layout from before the version was
// kept. Open takes a file of an older version through every step after its
// own, in order, in one transaction (all or nothing), and then sets the
// version to the last step's: a new file is made as version 0 and taken
// through them all, so there is one way to every layout. A step never
// changes once it is out; a change to the layout is a new step at the end
// of kLayoutSteps (a table: CREATE TABLE IF NOT EXISTS; a column: ALTER TABLE
// ADD COLUMN with a default, and the column at the end of kColumns).

bool Run(sqlite3* db, const std::string& sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        error = std::string("user base: ") + (message ? message : "error");
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Version 0, as it was made before versions: the users, and the passwords
// beside them. A file of before passwords gets their table here.
bool MakeFirstLayout(sqlite3* db, std::string& error) {
    std::string create = "CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY";
    for (size_t i = 0; i < kFirstLayoutColumns; ++i) {
        const Column& c = kColumns[i];
        create += std::string(", ") + c.name;
        create += c.type == ColumnType::Text ? " TEXT" : c.type == ColumnType::Integer ? " INTEGER" : " REAL";
        create += " NOT NULL";
        if (std::strcmp(c.name, "userName") == 0) create += " UNIQUE COLLATE NOCASE";
    }
    create += ")";
    return Run(db, create, error) &&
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
    const unsigned char* text = sqlite3_column_text(stmt.Get(), 0);
    return text ? reinterpret_cast<const char*>(text) : "";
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

// A statement that binds an account's id and folded name as ?1 and ?2.
bool BindAccount(Statement& stmt, int64_t id, const std::string& name) {
    std::string folded = FoldUserName(name);
    return sqlite3_bind_int64(stmt.Get(), 1, id) == SQLITE_OK &&
           sqlite3_bind_text(stmt.Get(), 2, folded.c_str(), static_cast<int>(folded.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

bool BindText(Statement& stmt, int index, const std::string& text) {
    return sqlite3_bind_text(stmt.Get(), index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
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

bool UserBase::Exec(const char* sql, std::string& error) { return Run(db_, sql, error); }

void UserBase::SetBusyTimeout(std::chrono::milliseconds wait) {
    sqlite3_busy_timeout(db_, static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wait.count(), INT32_MAX))));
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
    sqlite3_create_function_v2(db_, "foldUserName", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, FoldNameForSql,
                               nullptr, nullptr, nullptr);
    if (!Exec("PRAGMA journal_mode=WAL", error) || !Exec("PRAGMA synchronous=NORMAL", error) || !Migrate(error))
        return false;
    // The guest account exists unless the sysop renamed or removed it; it
    // is then made again. Only looked for first, so that a base another
    // program holds locked can still be read.
    std::string ignored;
    if (IdOf(kGuestName, ignored)) return true;
    auto guestValue = [](size_t i) { return std::string(kColumns[i].guestDefault); };
    return InsertRow(db_, "INSERT OR IGNORE", guestValue, "user base: adding the guest account", error) == SQLITE_DONE;
}

bool UserBase::Migrate(std::string& error) {
    int version = 0;
    if (!ReadLayoutVersion(db_, version, error)) return false;
    if (version == kLayoutVersion) return true;
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    // Read again under the lock: another program may have done it meanwhile.
    bool ok = ReadLayoutVersion(db_, version, error);
    if (ok && version == 0) ok = MakeFirstLayout(db_, error);
    for (const LayoutStep& step : kLayoutSteps)
        if (ok && step.version > version) ok = step.apply(db_, error);
    if (ok) ok = Exec(("PRAGMA user_version = " + std::to_string(kLayoutVersion)).c_str(), error);
    if (ok) ok = Exec("COMMIT", error);
    if (!ok) {
        std::string ignored;
        Exec("ROLLBACK", ignored);
    }
    return ok;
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
    Statement stmt(db_, "SELECT id FROM users WHERE foldedName = ?1");
    if (!stmt.Ok()) {
        error = DbError(db_, "user base");
        return std::nullopt;
    }
    BindText(stmt, 1, FoldUserName(name));
    int rc = sqlite3_step(stmt.Get());
    if (rc == SQLITE_ROW) return sqlite3_column_int64(stmt.Get(), 0);
    if (rc != SQLITE_DONE) error = DbError(db_, "user base");
    return std::nullopt;
}

UserBase::Outcome UserBase::IdOfAccount(int64_t id, const std::string& name, std::string& error) {
    Statement stmt(db_, "SELECT 1 FROM users WHERE id = ?1 AND foldedName = ?2");
    if (!stmt.Ok() || !BindAccount(stmt, id, name)) {
        error = DbError(db_, "user base");
        return Outcome::Failed;
    }
    int rc = sqlite3_step(stmt.Get());
    if (rc == SQLITE_ROW) return Outcome::Done;
    if (rc == SQLITE_DONE) return Outcome::Gone;
    error = DbError(db_, "user base");
    return Outcome::Failed;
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
    const std::string* newName = nullptr;
    for (const UserValue& v : values)
        if (v.name == "userName") {
            if (NameTaken(v.value, id, error)) return false;
            newName = &v.value;
        }
    std::string update = "UPDATE users SET ";
    for (size_t i = 0; i < values.size(); ++i) {
        const Column* c = FindColumn(values[i].name);
        if (!c) {
            error = "unknown user field \"" + values[i].name + "\"";
            return false;
        }
        update += std::string(i ? ", " : "") + c->name + " = ?" + std::to_string(i + 1);
    }
    int next = static_cast<int>(values.size()) + 1;
    if (newName) update += ", foldedName = ?" + std::to_string(next++);  // a name and its folded form go together
    update += " WHERE id = ?" + std::to_string(next);
    Statement stmt(db_, update);
    if (!stmt.Ok()) {
        error = DbError(db_, "user base");
        return false;
    }
    for (size_t i = 0; i < values.size(); ++i)
        BindValue(stmt.Get(), static_cast<int>(i + 1), *FindColumn(values[i].name), values[i].value);
    if (newName) BindText(stmt, static_cast<int>(values.size()) + 1, FoldUserName(*newName));
    sqlite3_bind_int64(stmt.Get(), next, id);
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
    if (NameTaken(values[0].value, 0, error)) return false;
    int rc = InsertRow(db_, "INSERT", [&values](size_t i) { return values[i].value; }, "user base", error);
    if (rc == SQLITE_CONSTRAINT) error = "a user named \"" + values[0].value + "\" exists already";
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
    Statement stmt(db_, "DELETE FROM users WHERE foldedName = ?1");
    if (!stmt.Ok()) {
        error = DbError(db_, "user base");
        return false;
    }
    BindText(stmt, 1, FoldUserName(name));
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

std::optional<int64_t> UserBase::CountUsers(std::string& error) {
    Statement stmt(db_, "SELECT count(*) FROM users");
    if (!stmt.Ok() || sqlite3_step(stmt.Get()) != SQLITE_ROW) {
        error = DbError(db_, "user base");
        return std::nullopt;
    }
    return sqlite3_column_int64(stmt.Get(), 0);
}

std::optional<User> UserBase::LogIn(const std::string& typedName, const std::string& today, const std::string& dateOn,
                                    const std::string& timeOn, std::string& error) {
    std::optional<Account> account;
    std::string name, ignored;
    if (NormaliseUserName(typedName, name, ignored)) account = FindAccount(name, error);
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

UserBase::Outcome UserBase::LogInAccount(const Account& account, const std::optional<std::string>& checkedHash,
                                         const std::string& today, const std::string& dateOn,
                                         const std::string& timeOn, std::optional<User>& user, LoginNotes& notes,
                                         std::string& error) {
    if (!Exec("BEGIN IMMEDIATE", error)) return Outcome::Failed;
    Outcome outcome = LogInLocked(account, checkedHash, today, dateOn, timeOn, user, notes, error);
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
    if (checkedHash && facts.passwordHash != checkedHash) return Outcome::Gone;  // a new password since the check
    user = LoadById(account.id, error);
    if (!user) return error.empty() ? Outcome::Gone : Outcome::Failed;
    auto state = PasswordStateOf(account.id, error);
    if (!state) return Outcome::Failed;
    notes.failedBefore = state->failedLogins;
    notes.rowBefore = CurrentRow(state->row, WallClockMs());
    const std::string* lastDay = user->Find("lastCallDay");
    bool newDay = lastDay && *lastDay != today;
    std::vector<UserValue> updates;
    std::string timesOn = CountedOnce(*user->Find("timesOn"));
    updates.push_back({"timesOn", timesOn});
    if (newDay) updates.push_back({"timeLeftSecs", *user->Find("dailySecs")});
    updates.push_back({"lastCallDay", today});
    updates.push_back({"lastDateOn", dateOn});
    updates.push_back({"lastTimeOn", timeOn});
    if (!UpdateColumns(account.id, updates, error)) return Outcome::Failed;
    if (state->set && (state->failedLogins > 0 || state->row.failedInRow > 0)) {
        Statement reset(db_, "UPDATE passwords SET failedLogins = 0, failedInRow = 0 WHERE userId = ?1");
        if (!reset.Ok() || sqlite3_bind_int64(reset.Get(), 1, account.id) != SQLITE_OK ||
            sqlite3_step(reset.Get()) != SQLITE_DONE) {
            error = DbError(db_, "user base");
            return Outcome::Failed;
        }
    }
    // The record gets the new count and time, and the previous call's date.
    for (UserValue& v : user->values) {
        if (v.name == "timesOn") v.value = timesOn;
        if (v.name == "timeLeftSecs" && newDay) v.value = *user->Find("dailySecs");
    }
    return Outcome::Done;
}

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
    account.guest = FoldUserName(account.name) == FoldUserName(kGuestName);
    if (sqlite3_column_type(stmt.Get(), 2) != SQLITE_NULL)
        account.passwordHash = reinterpret_cast<const char*>(sqlite3_column_text(stmt.Get(), 2));
    return account;
}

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
    facts = CheckFacts{};
    if (sqlite3_column_type(stmt.Get(), 0) != SQLITE_NULL) {
        facts.passwordHash = reinterpret_cast<const char*>(sqlite3_column_text(stmt.Get(), 0));
        facts.row.failedInRow = sqlite3_column_int(stmt.Get(), 1);
        facts.row.lastFailedAtMs = sqlite3_column_int64(stmt.Get(), 2);
    }
    return Outcome::Done;
}

UserBase::Outcome UserBase::CountFailedLogin(const Account& account, int64_t nowMs, AccountRow& row,
                                             std::string& error) {
    if (!Exec("BEGIN IMMEDIATE", error)) return Outcome::Failed;
    CheckFacts facts;
    Outcome outcome = ReadForCheck(account, facts, error);
    if (outcome == Outcome::Done && facts.passwordHash) {  // an account without a password has no count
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

bool UserBase::Add(const std::string& name, const std::vector<std::string>& assignments,
                   const std::string& passwordHash, std::string& error, int64_t maxUsers) {
    std::string ignored;
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    bool ok = true;
    if (maxUsers > 0) {
        auto count = CountUsers(error);
        ok = count.has_value();
        if (ok && *count >= maxUsers) {
            error = "this BBS takes no more new users (it has " + std::to_string(*count) + ")";
            ok = false;
        }
    }
    if (!ok || !Add(name, assignments, error) || !SetPasswordHash(name, passwordHash, error) || !Exec("COMMIT", error)) {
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

bool UserBase::ResetFailedLogins(int64_t id, std::string& error) {
    Statement stmt(db_, "UPDATE passwords SET failedLogins = 0, failedInRow = 0 WHERE userId = ?1");
    if (!stmt.Ok() || sqlite3_bind_int64(stmt.Get(), 1, id) != SQLITE_OK || sqlite3_step(stmt.Get()) != SQLITE_DONE) {
        error = DbError(db_, "user base");
        return false;
    }
    return true;
}

UserBase::Outcome UserBase::StoreSessionEnd(int64_t id, const std::string& name, const DoorInfo& record,
                                            std::string& error) {
    std::vector<UserValue> values;
    for (const char* field : {"timeLeftSecs", "flagS", "sysopAvailable", "statusBarOn", "captureOn", "flagF"})
        values.push_back({field, FieldValueText(record.bytes, *FindField(RecordKind::DropFile, field))});
    if (!Exec("BEGIN IMMEDIATE", error)) return Outcome::Failed;
    Outcome outcome = IdOfAccount(id, name, error);
    if (outcome == Outcome::Done && (!UpdateColumns(id, values, error) || !Exec("COMMIT", error)))
        outcome = Outcome::Failed;
    if (outcome != Outcome::Done) {
        std::string ignored;
        Exec("ROLLBACK", ignored);
    }
    return outcome;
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
