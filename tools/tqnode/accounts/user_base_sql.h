// What the user base's files share of SQLite: a statement that finalises
// itself, an account and a text bound, SQL run whole, and SQLite's message
// for a step that failed.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "tools/tqnode/accounts/user_name.h"

namespace tqnode::user_base_sql {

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

// Runs `sql` (one statement or several); false with SQLite's message.
inline bool Run(sqlite3* db, const std::string& sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        error = std::string("user base: ") + (message ? message : "error");
        sqlite3_free(message);
        return false;
    }
    return true;
}

// Binds an account's id and folded name as ?1 and ?2.
inline bool BindAccount(Statement& stmt, int64_t id, const std::string& name) {
    std::string folded = FoldUserName(name);
    return sqlite3_bind_int64(stmt.Get(), 1, id) == SQLITE_OK &&
           sqlite3_bind_text(stmt.Get(), 2, folded.c_str(), static_cast<int>(folded.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

inline bool BindText(Statement& stmt, int index, const std::string& text) {
    return sqlite3_bind_text(stmt.Get(), index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

// A column's text; empty for NULL.
inline std::string ColumnText(Statement& stmt, int index) {
    const unsigned char* text = sqlite3_column_text(stmt.Get(), index);
    return text ? reinterpret_cast<const char*>(text) : "";
}

inline std::string DbError(sqlite3* db, const char* what) { return std::string(what) + ": " + sqlite3_errmsg(db); }

}  // namespace tqnode::user_base_sql
