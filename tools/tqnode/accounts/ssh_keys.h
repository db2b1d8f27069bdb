// The public keys a user may log in with over SSH, as the sysop adds them
// (`tqnode user key add NAME FILE`): in the user base, in a table of their
// own (sshKeys: id, userId, type, key, comment, added), one row a key; a
// deleted user's keys go with the user. Only public keys are ever here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/tqnode/accounts/user_base.h"

namespace tqnode {

struct SshPublicKey {
    int64_t id = 0;           // the row, once stored
    std::string type;         // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"...
    std::string base64;       // the key's blob as OpenSSH writes it
    std::string comment;
    std::string fingerprint;  // SHA256:...
    std::string added;        // when, as the logs write times
};

// One line of an OpenSSH public key file ("ssh-ed25519 AAAA... ada@home");
// options in front (authorized_keys form) are refused. False with why.
bool ParseSshPublicKey(const std::string& line, SshPublicKey& key, std::string& problem);

class SshKeys {
public:
    explicit SshKeys(UserBase& users) : users_(users) {}

    // Nothing to do any more: the table is part of the user base's layout
    // (version 3), made by UserBase::Open. Kept for its callers.
    bool Prepare(std::string& error);

    // A key for the user; refused (with why) when the user has it already.
    bool Add(int64_t userId, const SshPublicKey& key, std::string& error);
    std::vector<SshPublicKey> List(int64_t userId, std::string& error);
    // Removes the key whose fingerprint or row number is `which`; false
    // with why when the user has none such.
    bool Remove(int64_t userId, const std::string& which, std::string& error);
    // Whether the user may log in with this key.
    bool Has(int64_t userId, const std::string& type, const std::string& base64, std::string& error);

private:
    UserBase& users_;
};

}  // namespace tqnode
