/*
 * Reads OpenSSH public key lines with libssh and keeps users' keys in the sshKeys table.
 * ParseSshPublicKey fills the SshPublicKey that Add writes as a row; List reads the rows back and
 * works out their fingerprints afresh, since the table has no column for them, and Remove finds
 * its row through List. The database handle is the UserBase's, so that has to be open before a key
 * is stored or looked up.
 */
#include "tools/tqnode/accounts/ssh_keys.h"

#include <libssh/libssh.h>
#include <sqlite3.h>

#include <ctime>

#include "tools/tqnode/accounts/user_base_sql.h"
#include "tools/tqnode/base/log_text.h"
#include "tools/tqnode/base/ssh_fingerprint.h"

namespace tqnode {
namespace {

using user_base_sql::BindText;
using user_base_sql::ColumnText;
using user_base_sql::DbError;
using user_base_sql::Statement;

constexpr size_t kMostKeyLine = 16 * 1024;  // an RSA key of 16384 bits fits

}  // namespace

// Splits the first line of `text` at blanks into type, blob and comment; the comment is the whole
// rest, so "ssh-ed25519 AAAA... ada@home laptop" gives "ada@home laptop". The refusals that set
// `problem` come before `key` is touched, and leave it as it was.
bool ParseSshPublicKey(const std::string& text, SshPublicKey& key, std::string& problem) {
    std::string line = text.substr(0, text.find_first_of("\r\n"));
    if (line.size() > kMostKeyLine) {
        problem = "the line is too long for a public key";
        return false;
    }
    size_t typeEnd = line.find(' ');
    std::string type = line.substr(0, typeEnd);
    enum ssh_keytypes_e kind = ssh_key_type_from_name(type.c_str());
    // A line with options in front is refused here too, as its first word names no key type. A
    // private key file begins with a "-----BEGIN" word, so it also lands here and gets a message
    // of its own.
    if (typeEnd == std::string::npos || kind == SSH_KEYTYPE_UNKNOWN) {
        problem = line.find("PRIVATE KEY") != std::string::npos
                      ? "that is a private key; give the public one (the .pub file beside it)"
                      : "it does not begin with a public key's type (ssh-ed25519, ecdsa-sha2-nistp256, ssh-rsa...)";
        return false;
    }
    size_t blobStart = line.find_first_not_of(' ', typeEnd);
    // With only blanks after the type, blobStart is npos and so is this, and the blob comes out
    // empty. With no comment, blobEnd is npos and the length reaches past the end of the line,
    // where substr cuts it.
    size_t blobEnd = line.find(' ', blobStart);
    std::string blob = blobStart == std::string::npos ? "" : line.substr(blobStart, blobEnd - blobStart);
    ssh_key parsed = nullptr;
    if (blob.empty() || ssh_pki_import_pubkey_base64(blob.c_str(), kind, &parsed) != SSH_OK) {
        problem = "its key is not a " + type + " public key";
        return false;
    }
    key = {};
    key.type = type;
    key.fingerprint = SshFingerprint(parsed);
    char* canonical = nullptr;
    // Has compares the blob as exact text, so it is written out anew by libssh rather than copied
    // from the line.
    if (ssh_pki_export_pubkey_base64(parsed, &canonical) == SSH_OK) key.base64 = canonical;
    ssh_string_free_char(canonical);
    ssh_key_free(parsed);
    if (blobEnd != std::string::npos) {
        size_t commentStart = line.find_first_not_of(' ', blobEnd);
        if (commentStart != std::string::npos) key.comment = line.substr(commentStart);
    }
    return !key.base64.empty();
}

// The table is part of the user base's layout since its version 3
// (user_base.cpp, kLayoutSteps): UserBase::Open has made it.
bool SshKeys::Prepare(std::string&) { return true; }

bool SshKeys::Add(int64_t userId, const SshPublicKey& key, std::string& error) {
    sqlite3* db = users_.Database();
    Statement stmt(db, "INSERT INTO sshKeys (userId, type, key, comment, added) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!stmt.Ok()) {
        error = DbError(db, "user base");
        return false;
    }
    sqlite3_bind_int64(stmt.Get(), 1, userId);
    BindText(stmt, 2, key.type);
    BindText(stmt, 3, key.base64);
    BindText(stmt, 4, key.comment);
    BindText(stmt, 5, LocalTime(time(nullptr), kLogTimeFormat));
    int rc = sqlite3_step(stmt.Get());
    if (rc == SQLITE_CONSTRAINT) {
        error = "the user has that key already";
        return false;
    }
    if (rc != SQLITE_DONE) {
        error = DbError(db, "user base");
        return false;
    }
    return true;
}

// When a step fails, the rows read so far come back along with `error`, so a short or empty list
// means nothing until `error` has been looked at. `error` is not cleared here: pass it in empty.
std::vector<SshPublicKey> SshKeys::List(int64_t userId, std::string& error) {
    std::vector<SshPublicKey> keys;
    sqlite3* db = users_.Database();
    Statement stmt(db, "SELECT id, type, key, comment, added FROM sshKeys WHERE userId = ?1 ORDER BY id");
    if (!stmt.Ok()) {
        error = DbError(db, "user base");
        return keys;
    }
    sqlite3_bind_int64(stmt.Get(), 1, userId);
    int rc;
    while ((rc = sqlite3_step(stmt.Get())) == SQLITE_ROW) {
        SshPublicKey key;
        key.id = sqlite3_column_int64(stmt.Get(), 0);
        key.type = ColumnText(stmt, 1);
        key.base64 = ColumnText(stmt, 2);
        key.comment = ColumnText(stmt, 3);
        key.added = ColumnText(stmt, 4);
        ssh_key parsed = nullptr;
        // A stored key that libssh cannot read is still listed, with an empty fingerprint, so that
        // it can be removed by its row number.
        if (ssh_pki_import_pubkey_base64(key.base64.c_str(), ssh_key_type_from_name(key.type.c_str()), &parsed) ==
            SSH_OK)
            key.fingerprint = SshFingerprint(parsed);
        ssh_key_free(parsed);
        keys.push_back(std::move(key));
    }
    if (rc != SQLITE_DONE) error = DbError(db, "user base");
    return keys;
}

bool SshKeys::Remove(int64_t userId, const std::string& which, std::string& error) {
    std::vector<SshPublicKey> keys = List(userId, error);
    // Relies on `error` having come in empty: a text left from an earlier call would end the
    // removal here.
    if (!error.empty()) return false;
    for (const SshPublicKey& key : keys) {
        // The whole fingerprint or the whole row number has to match: "7" is the row with id 7,
        // not the seventh key of the list. Since List gave this user's rows alone, another user's
        // row number finds nothing.
        if (key.fingerprint != which && std::to_string(key.id) != which) continue;
        sqlite3* db = users_.Database();
        Statement stmt(db, "DELETE FROM sshKeys WHERE id = ?1 AND userId = ?2");
        if (!stmt.Ok()) {
            error = DbError(db, "user base");
            return false;
        }
        sqlite3_bind_int64(stmt.Get(), 1, key.id);
        sqlite3_bind_int64(stmt.Get(), 2, userId);
        if (sqlite3_step(stmt.Get()) != SQLITE_DONE) {
            error = DbError(db, "user base");
            return false;
        }
        return true;
    }
    error = "the user has no key " + which + " (tqnode user key list NAME shows them)";
    return false;
}

// False has two meanings: with `error` untouched the user has no such key, with `error` set the
// database could not tell. One step is enough, as a single matching row settles it.
bool SshKeys::Has(int64_t userId, const std::string& type, const std::string& base64, std::string& error) {
    sqlite3* db = users_.Database();
    Statement stmt(db, "SELECT 1 FROM sshKeys WHERE userId = ?1 AND type = ?2 AND key = ?3");
    if (!stmt.Ok()) {
        error = DbError(db, "user base");
        return false;
    }
    sqlite3_bind_int64(stmt.Get(), 1, userId);
    BindText(stmt, 2, type);
    BindText(stmt, 3, base64);
    int rc = sqlite3_step(stmt.Get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) error = DbError(db, "user base");
    return rc == SQLITE_ROW;
}

}  // namespace tqnode
