// An SSH key's fingerprint as OpenSSH prints it ("SHA256:" and base64), the
// form a sysop compares with what a client shows: the host's key and the
// keys of accounts both use it.
#pragma once

#include <libssh/libssh.h>

#include <string>

namespace tqnode {

// Empty when libssh cannot hash the key.
std::string SshFingerprint(ssh_key key);

}  // namespace tqnode
