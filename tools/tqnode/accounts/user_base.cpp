/*
 * Keeps user accounts in an SQLite table and turns them into drop file records and back to text.
 * One constant table, kColumns, drives nearly all of it: the SQL text is built from its names, its
 * types choose how a value is bound and read, and its defaults fill new rows. Open must come
 * first, since the other methods use the connection it makes. A change then runs from field=value
 * text through SplitAssignment and Validate to InsertRow or UpdateColumns, while a lookup folds
 * the name, finds the id and loads the row by it.
 */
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
#include "tools/tqnode/accounts/user_base_layout.h"
#include "tools/tqnode/accounts/user_base_sql.h"
#include "tools/tqnode/accounts/user_name.h"

namespace tqnode {
namespace {

using user_base_sql::BindAccount;
using user_base_sql::BindText;
using user_base_sql::DbError;
using user_base_sql::Run;
using user_base_sql::Statement;

// Decides three things at once: how BindValue parses a value's text, how ColumnText turns the
// stored value back to text, and which SQL type FirstUsersTable gives the column.
enum class ColumnType { Text, Integer, Real };

// Both defaults are text whatever the type, because they take the same road through BindValue as a
// value the sysop gives. They don't pass Validate, so a default written here must already be in
// the form the column stores.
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
// Grows with the table by itself. InsertRow, LoadById and Add count on position i here being the
// same column in the SQL text, the parameters and the values.
constexpr size_t kColumnCount = sizeof kColumns / sizeof kColumns[0];
// Describes files that already exist, so it stays at 28 when columns are added to the table.
// Raising it would make FirstUsersTable create a column that a later layout step then tries to add
// again.
constexpr size_t kFirstLayoutColumns = 28;
// FirstUsersTable reads this many entries of kColumns; a shorter table would send it past the end,
// so that is refused at build time.
static_assert(kColumnCount >= kFirstLayoutColumns);

// foldUserName(text) in SQL: the migration's way to fill the folded names
// of the rows it keeps.
void FoldNameForSql(sqlite3_context* context, int, sqlite3_value** arguments) {
    // The text is asked for before its length: this call may convert the value to UTF-8, and
    // sqlite3_value_bytes then counts the bytes of that form.
    const unsigned char* text = sqlite3_value_text(arguments[0]);
    if (!text) {
        sqlite3_result_null(context);
        return;
    }
    std::string folded = FoldUserName(std::string(reinterpret_cast<const char*>(text),
                                                  static_cast<size_t>(sqlite3_value_bytes(arguments[0]))));
    // SQLITE_TRANSIENT makes SQLite take its own copy, which it needs because `folded` is gone
    // when this function returns.
    sqlite3_result_text(context, folded.c_str(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

// Matches the exact spelling, case included. The pointer leads into the constant table and stays
// good for the whole run; null means no such column, and UpdateColumns relies on that to keep
// unknown names out of its SQL.
const Column* FindColumn(const std::string& name) {
    for (const Column& c : kColumns)
        if (name == c.name) return &c;
    return nullptr;
}


// Values reach here validated. strtod, unlike std::stod, takes a subnormal
// amount (5e-324) as the number it is: its ERANGE only says "tiny".
bool BindValue(sqlite3_stmt* stmt, int index, const Column& column, const std::string& value) {
    // `index` counts from 1, as SQLite's parameters do. Text is bound as a copy, since InsertRow
    // passes a temporary string that is gone before the statement is stepped.
    switch (column.type) {
    case ColumnType::Text: return sqlite3_bind_text(stmt, index, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    case ColumnType::Integer: return sqlite3_bind_int64(stmt, index, std::strtoll(value.c_str(), nullptr, 10)) == SQLITE_OK;
    case ColumnType::Real: return sqlite3_bind_double(stmt, index, std::strtod(value.c_str(), nullptr)) == SQLITE_OK;
    }
    return false;
}

// The reverse of BindValue, but `index` counts from 0 here, as SQLite's result columns do. A NULL
// text comes back as an empty string.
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
        // uploadBytes is only borrowed for its formatting; downloadBytes, the other Real column,
        // goes the same way. The double is handed over bit for bit, so nothing is rounded before
        // the field writes it as text.
        double d = sqlite3_column_double(stmt, index);
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        scratch.setUploadBytesBits(bits);
        return FieldValueText(scratch.bytes, *FindField(RecordKind::DropFile, "uploadBytes"));
    }
    }
    return {};
}


// Adds a row with every column, `valueOf(i)` the value of kColumns[i] (the
// first of them the name, whose folded form goes with it). Returns SQLite's
// result of the step (SQLITE_DONE when the row went in); on anything else
// `error` says what went wrong, `what` naming the step.
template <typename ValueOf>
int InsertRow(sqlite3* db, const char* verb, ValueOf valueOf, const char* what, std::string& error) {
    // With the 28 columns of today this gives "INSERT INTO users (userName, ..., lastCallDay,
    // foldedName) VALUES (?, ..., ?)" with 29 placeholders. The id is left out, so SQLite picks
    // it. `verb` lets Open ask for INSERT OR IGNORE where Add wants a clash reported.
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
    // kColumns[i] goes to parameter i + 1, which leaves kColumnCount + 1 for the folded name.
    // `valueOf(0)` is asked for twice, here and for the folding, so it must give the same name
    // both times.
    for (size_t i = 0; i < kColumnCount; ++i) BindValue(stmt.Get(), static_cast<int>(i + 1), kColumns[i], valueOf(i));
    std::string folded = FoldUserName(valueOf(0));
    sqlite3_bind_text(stmt.Get(), static_cast<int>(kColumnCount + 1), folded.c_str(), static_cast<int>(folded.size()),
                      SQLITE_TRANSIENT);
    // The code itself goes back to the caller, not just success or failure, so that Add can tell a
    // name clash (SQLITE_CONSTRAINT) from other trouble and word it better.
    int rc = sqlite3_step(stmt.Get());
    if (rc != SQLITE_DONE) error = DbError(db, what);
    return rc;
}

// "field=value", parted at its first '='.
bool SplitAssignment(const std::string& assignment, std::string& column, std::string& value, std::string& error) {
    // "sentBy=a=b" gives the column "sentBy" and the value "a=b"; "sentBy=" gives an empty value,
    // which is left for Validate to judge; "=5" is refused, as it names no field.
    size_t equals = assignment.find('=');
    if (equals == std::string::npos || equals == 0) {
        error = "expected field=value, got \"" + assignment + "\"";
        return false;
    }
    column = assignment.substr(0, equals);
    value = assignment.substr(equals + 1);
    return true;
}

// Version 0's users table, as it was made before versions: the first
// kFirstLayoutColumns columns, the name unique as the old rule had it.
std::string FirstUsersTable() {
    // There is no foldedName here, since that layout had none. NOCASE treats only the letters A to
    // Z as equal to a to z. With IF NOT EXISTS, a table that is already there is left as it is.
    std::string create = "CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY";
    for (size_t i = 0; i < kFirstLayoutColumns; ++i) {
        const Column& c = kColumns[i];
        create += std::string(", ") + c.name;
        create += c.type == ColumnType::Text ? " TEXT" : c.type == ColumnType::Integer ? " INTEGER" : " REAL";
        create += " NOT NULL";
        if (std::strcmp(c.name, "userName") == 0) create += " UNIQUE COLLATE NOCASE";
    }
    return create + ")";
}

}  // namespace

// The pointer leads into `values` and holds only until that vector changes or the User goes. Null
// means there is no such column, which differs from a column with an empty value.
const std::string* User::Find(const std::string& column) const {
    for (const UserValue& v : values)
        if (v.name == column) return &v.value;
    return nullptr;
}

// Only blanks are trimmed: "  Ann " has its first other character at 2 and its last at 4, so "Ann"
// is kept. A name of blanks alone becomes empty and fails the length check. `name` is set on
// success only, and holds the UTF-8 text, not the code page bytes.
bool NormaliseUserName(const std::string& utf8, std::string& name, std::string& error) {
    size_t first = utf8.find_first_not_of(' ');
    size_t last = utf8.find_last_not_of(' ');
    std::string trimmed = first == std::string::npos ? std::string() : utf8.substr(first, last - first + 1);
    auto bytes = hostpc::Utf8ToCp437(trimmed);
    if (!bytes) {
        error = "a user name must be text that code page 437 can hold";
        return false;
    }
    // Measured in code page bytes, one for each character: an "é" counts once here, though it
    // takes two bytes in UTF-8.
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

// Also closes the handle after a failed Open, since SQLite usually hands one out even when opening
// fails.
UserBase::~UserBase() {
    if (db_) sqlite3_close(db_);
}

bool UserBase::Exec(const char* sql, std::string& error) { return Run(db_, sql, error); }

void UserBase::SetBusyTimeout(std::chrono::milliseconds wait) {
    // SQLite takes an int, so the 64-bit count is clamped first: -5 becomes 0, which means no
    // waiting at all, and anything above 2147483647 becomes that.
    sqlite3_busy_timeout(db_, static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wait.count(), INT32_MAX))));
}

bool UserBase::Open(const std::string& path, std::string& error) {
    // Made readable by the sysop's account alone: it holds the password
    // hashes. SQLite gives its journal files the database file's mode.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The descriptor served only to create the file with its mode; a file that exists makes O_EXCL
    // fail and keeps the mode it has. It must be closed before SQLite opens the file: under POSIX,
    // closing any descriptor of a file drops the locks the process holds on it.
    if (fd >= 0) close(fd);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        error = "cannot open the user base " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
        return false;
    }
    // Set before the first statement, because switching to WAL and bringing the layout up to date
    // can already meet another program's lock.
    sqlite3_busy_timeout(db_, 10000);
    // Registered on this connection, not stored in the file, so it must be there before Migrate
    // runs a step that calls it.
    sqlite3_create_function_v2(db_, "foldUserName", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, FoldNameForSql,
                               nullptr, nullptr, nullptr);
    if (!Exec("PRAGMA journal_mode=WAL", error) || !Exec("PRAGMA synchronous=NORMAL", error) || !Migrate(error))
        return false;
    // The guest account exists unless the sysop renamed or removed it; it
    // is then made again. Only looked for first, so that a base another
    // program holds locked can still be read.
    std::string ignored;
    // Needs the foldedName column, hence after Migrate. A failed lookup is not reported here: the
    // insert below is then tried, and its own error is the one told.
    if (IdOf(kGuestName, ignored)) return true;
    auto guestValue = [](size_t i) { return std::string(kColumns[i].guestDefault); };
    // Another program may add the guest between the lookup and this insert. OR IGNORE then skips
    // the row, and the step still ends in SQLITE_DONE, so Open succeeds.
    return InsertRow(db_, "INSERT OR IGNORE", guestValue, "user base: adding the guest account", error) == SQLITE_DONE;
}

bool UserBase::Migrate(std::string& error) { return BringLayoutUpToDate(db_, FirstUsersTable(), error); }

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
    // Comes before the drop file branch, which would take userName too, so that the trimming and
    // the name rules apply.
    if (column == "userName") return NormaliseUserName(value, normalised, error);
    if (c->dropFileField) {
        // The drop file field decides what the value may be.
        DoorInfo scratch;
        error = ApplyAssignment(RecordKind::DropFile, scratch.bytes, column + "=" + value);
        if (!error.empty()) return false;
        // Read back from the scratch record, so what gets stored is the field's own way of writing
        // the value, not what was typed.
        normalised = FieldValueText(scratch.bytes, *FindField(RecordKind::DropFile, column));
        return true;
    }
    // Only dailySecs and lastCallDay are outside the drop file, so whatever passes this branch is
    // treated as lastCallDay. Another such column needs a branch of its own above that.
    if (column == "dailySecs") {
        // The order matters: std::stoll throws on text that is no number or too large, and at most
        // ten digits always fit it. "4000000000" gets as far as the last test and is refused
        // there; "0060" is stored as "60".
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

// None with `error` untouched means no such user; none with a message means the base failed. As
// `error` is not cleared here, a caller that tells the two apart must pass it in empty.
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

// Answers whether the id still belongs to that name, and gives no id back. A renamed account
// counts as Gone even though its id is still there.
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

// The id is result column 0, so kColumns[i] is read from i + 1. A missing row gives none without
// an error, as in IdOf.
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
    // A string of its own, so that a message already in `error` isn't taken for a failure of this
    // lookup. A failure answers true: callers stop on true, and an unanswered question must not
    // let the name through.
    std::string failed;
    auto other = IdOf(name, failed);
    if (!failed.empty()) {
        error = failed;
        return true;
    }
    // The user's own row doesn't count, so "ann" can be renamed to "Ann" although both fold alike.
    // Ids given by SQLite start at 1, so 0 excludes nobody.
    if (!other || *other == id) return false;
    error = "a user named \"" + name + "\" exists already";
    return true;
}

bool UserBase::UpdateColumns(int64_t id, const std::vector<UserValue>& values, std::string& error) {
    // Without this the statement would have an empty SET list, which is not valid SQL.
    if (values.empty()) return true;
    // If userName is given twice, the last one is folded, which agrees with SQLite: it keeps the
    // last of repeated columns in a SET list.
    const std::string* newName = nullptr;
    for (const UserValue& v : values)
        if (v.name == "userName") {
            if (NameTaken(v.value, id, error)) return false;
            newName = &v.value;
        }
    std::string update = "UPDATE users SET ";
    for (size_t i = 0; i < values.size(); ++i) {
        // The name put in the SQL is the table's own constant, not the string passed in; the two
        // are equal, but only a known one gets that far.
        const Column* c = FindColumn(values[i].name);
        if (!c) {
            error = "unknown user field \"" + values[i].name + "\"";
            return false;
        }
        update += std::string(i ? ", " : "") + c->name + " = ?" + std::to_string(i + 1);
    }
    // For userName and flagS the text becomes "SET userName = ?1, flagS = ?2, foldedName = ?3
    // WHERE id = ?4". Without a new name, foldedName is left out and the id takes the next number
    // after the values.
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
    // The number foldedName was given above, before `next` moved on to the id.
    if (newName) BindText(stmt, static_cast<int>(values.size()) + 1, FoldUserName(*newName));
    sqlite3_bind_int64(stmt.Get(), next, id);
    int rc = sqlite3_step(stmt.Get());
    if (rc != SQLITE_DONE) {
        // NameTaken found the name free, but another connection may have taken it since; the
        // constraint in the base has the last word.
        error = rc == SQLITE_CONSTRAINT ? std::string("a user of that name exists already") : DbError(db_, "user base");
        return false;
    }
    return true;
}

bool UserBase::Add(const std::string& rawName, const std::vector<std::string>& assignments, std::string& error) {
    std::string name;
    if (!NormaliseUserName(rawName, name, error)) return false;
    std::vector<UserValue> values;
    // Filled in table order, so values[0] is the name and values[i] is what InsertRow asks for as
    // column i.
    for (const Column& c : kColumns) values.push_back({c.name, c.userDefault});
    values[0].value = name;
    for (const std::string& a : assignments) {
        std::string column, value, normalised;
        if (!SplitAssignment(a, column, value, error) || !Validate(column, value, normalised, error)) return false;
        // Assignments apply in turn, so the later of two for one column wins, and userName=...
        // replaces the name passed in.
        for (UserValue& v : values)
            if (v.name == column) v.value = normalised;
    }
    // Checks values[0] rather than `name`, since an assignment may have changed it. The check
    // gives the plain message in the usual case; SQLITE_CONSTRAINT below covers a name taken in
    // between.
    if (NameTaken(values[0].value, 0, error)) return false;
    int rc = InsertRow(db_, "INSERT", [&values](size_t i) { return values[i].value; }, "user base", error);
    if (rc == SQLITE_CONSTRAINT) error = "a user named \"" + values[0].value + "\" exists already";
    return rc == SQLITE_DONE;
}

bool UserBase::Set(const std::string& name, const std::vector<std::string>& assignments, std::string& error) {
    std::vector<UserValue> values;
    // Every assignment is checked before the base is touched, so one bad value leaves the user
    // wholly unchanged.
    for (const std::string& a : assignments) {
        std::string column, value, normalised;
        if (!SplitAssignment(a, column, value, error) || !Validate(column, value, normalised, error)) return false;
        values.push_back({column, normalised});
    }
    auto id = IdOf(name, error);
    if (!id) {
        // An empty `error` after IdOf means the lookup worked and found nobody; a message from the
        // base is kept.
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
    // A DELETE that matches no row still ends in SQLITE_DONE; only the count of changed rows shows
    // that the name was unknown.
    if (sqlite3_changes(db_) == 0) {
        error = "no user named \"" + name + "\"";
        return false;
    }
    return true;
}

// Two separate reads: a user removed between them gives none without an error, the same as a name
// that was never there.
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
    // A count always gives exactly one row, 0 for an empty table, so anything else is a failure.
    if (!stmt.Ok() || sqlite3_step(stmt.Get()) != SQLITE_ROW) {
        error = DbError(db_, "user base");
        return std::nullopt;
    }
    return sqlite3_column_int64(stmt.Get(), 0);
}

void FillDropFile(const User& user, DoorInfo& record, std::string& problems) {
    for (const UserValue& v : user.values) {
        const Column* c = FindColumn(v.name);
        // Passes over dailySecs and lastCallDay, which have no place in the record.
        if (!c || !c->dropFileField) continue;
        std::string error = ApplyAssignment(RecordKind::DropFile, record.bytes, v.name + "=" + v.value);
        // Added to what `problems` already holds, one line for each, and the loop goes on: one bad
        // value doesn't keep the remaining fields from being filled.
        if (!error.empty()) problems += error + "\n";
    }
}

}  // namespace tqnode
