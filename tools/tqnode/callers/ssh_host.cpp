#include "tools/tqnode/callers/ssh_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <cerrno>
#include <cstring>

#include "tools/tqnode/base/ssh_fingerprint.h"

namespace tqnode {
namespace {

// What the server speaks. Key exchange by elliptic curves alone: each costs
// the loop a fraction of a millisecond, where the finite-field groups a
// client may ask for (up to 8192 bits) would cost it tens of milliseconds a
// connection. Authenticated ciphers first, then CTR with SHA-2 MACs
// (encrypt-then-MAC first) for older clients; no CBC, no SHA-1.
constexpr const char* kKeyExchange = "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512";
constexpr const char* kHostKeyAlgorithms = "ssh-ed25519";
constexpr const char* kUserKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256";

// Writes the new key through a temporary file made 0600 from the start and a
// rename, so that the key is never readable by others, not even for a moment,
// and never half there.
bool WritePrivateKey(const std::string& path, const std::string& text, std::string& error) {
    std::string temporary = path + ".new";
    unlink(temporary.c_str());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot make the SSH host key " + temporary + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool written = done == text.size() && fsync(fd) == 0;
    int saved = errno;
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write the SSH host key " + path + ": " + std::strerror(written ? errno : saved);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

SshHost::~SshHost() {
    if (bind_) ssh_bind_free(bind_);
}

bool SshHost::Open(const std::string& keyPath, std::string& error) {
    if (ssh_init() != SSH_OK) {
        error = "libssh cannot start";
        return false;
    }
    ssh_key key = nullptr;
    struct stat st {};
    if (stat(keyPath.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = "cannot use the SSH host key " + keyPath + ": " + std::strerror(errno);
            return false;
        }
        char* text = nullptr;
        if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK ||
            ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &text) != SSH_OK) {
            ssh_key_free(key);
            error = "cannot make an SSH host key";
            return false;
        }
        std::string pem(text);
        explicit_bzero(text, std::strlen(text));
        ssh_string_free_char(text);
        bool written = WritePrivateKey(keyPath, pem, error);
        explicit_bzero(pem.data(), pem.size());
        if (!written) {
            ssh_key_free(key);
            return false;
        }
        made_ = true;
    } else {
        if (!S_ISREG(st.st_mode)) {
            error = "the SSH host key " + keyPath + " is not a file";
            return false;
        }
        if (st.st_mode & (S_IRWXG | S_IRWXO)) {
            error = "the SSH host key " + keyPath + " may be read by others (mode " +
                    std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
                    std::to_string(st.st_mode & 7) + "); it is used only when it is the server user's alone: chmod 600 " +
                    keyPath;
            return false;
        }
        if (ssh_pki_import_privkey_file(keyPath.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
            error = "the SSH host key " + keyPath + " cannot be read as a private key";
            return false;
        }
    }
    fingerprint_ = SshFingerprint(key);
    bind_ = ssh_bind_new();
    bool no = false;
    int quiet = SSH_LOG_NOLOG;
    // No system-wide server configuration: the server's settings are its own.
    if (!bind_ || ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_LOG_VERBOSITY, &quiet) != SSH_OK ||
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_KEY_EXCHANGE, kKeyExchange) != SSH_OK ||
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_CIPHERS_C_S, kCiphers) != SSH_OK ||
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_CIPHERS_S_C, kCiphers) != SSH_OK ||
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HMAC_C_S, kMacs) != SSH_OK ||
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HMAC_S_C, kMacs) != SSH_OK ||
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, kHostKeyAlgorithms) != SSH_OK ||
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES, kUserKeyTypes) != SSH_OK ||
        ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
        ssh_key_free(key);
        error = "libssh cannot take the SSH host key";
        return false;
    }
    return true;  // the bind owns the key now
}

}  // namespace tqnode
