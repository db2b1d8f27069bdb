// The SSH server's own part, shared by every SSH caller: its host key
// (Ed25519, made on the first start in the BBS directory, mode 0600) and
// libssh's bind, through which the connections the server accepts become
// SSH sessions. The key is never shown; its fingerprint is.
#pragma once

#include <string>

struct ssh_bind_struct;

namespace tqnode {

class SshHost {
public:
    SshHost() = default;
    ~SshHost();
    SshHost(const SshHost&) = delete;
    SshHost& operator=(const SshHost&) = delete;

    // Loads the host key from `keyPath`, making it first when there is
    // none. A key file others may read is refused (a private key, so it
    // must be the server user's alone). False with a message.
    bool Open(const std::string& keyPath, std::string& error);

    // The key's SHA-256 fingerprint as OpenSSH shows it ("SHA256:...").
    const std::string& Fingerprint() const { return fingerprint_; }
    // True when Open made the key.
    bool Made() const { return made_; }

    ssh_bind_struct* Bind() const { return bind_; }

private:
    ssh_bind_struct* bind_ = nullptr;
    std::string fingerprint_;
    bool made_ = false;
};

}  // namespace tqnode
