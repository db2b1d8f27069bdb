/*
 * Hashes the public key with SHA-256 and has libssh format the result, releasing both libssh
 * buffers before returning.
 */
#include "tools/tqnode/base/ssh_fingerprint.h"

namespace tqnode {

std::string SshFingerprint(ssh_key key) {
    unsigned char* hash = nullptr;
    size_t length = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) return {};
    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
    ssh_clean_pubkey_hash(&hash);
    // A null text must not reach std::string's constructor, so it becomes an empty fingerprint.
    std::string fingerprint = text ? text : "";
    ssh_string_free_char(text);
    return fingerprint;
}

}  // namespace tqnode
