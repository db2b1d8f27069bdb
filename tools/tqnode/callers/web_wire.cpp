/*
 * Moves a browser's bytes over a socket, either plainly or through OpenSSL, and keeps the server's
 * TLS context in step with its files. Both ways of moving bytes fold their outcomes into the same
 * results (a count, 0, kAgain, kFailed), so the code above need not know which wire it has. Accept
 * only prepares the server side of TLS; the handshake runs inside the first reads, each kAgain
 * meaning another turn of waiting. Open must have succeeded before Accept is called. OpenSSL's
 * error queue belongs to the thread, not to a connection, so it is emptied around calls to keep
 * one connection's failure from being read as another's.
 */
#include "tools/tqnode/callers/web_wire.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>

namespace tqnode {
namespace {

constexpr auto kLookEvery = std::chrono::seconds(2);
// TLS 1.2: forward secrecy and authenticated encryption only.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Takes the oldest queued error and discards the rest, so a later message cannot pick up leftovers
// of this failure.
std::string OpenSslError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "OpenSSL gave no reason";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

WebWire::~WebWire() { Close(); }

ssize_t WebWire::Receive(char* into, size_t room) {
    if (fd_ < 0) return kFailed;
    if (!ssl_) {
        ssize_t n = recv(fd_, into, room, 0);
        if (n < 0) return errno == EAGAIN || errno == EINTR ? kAgain : kFailed;
        return n;
    }
    // The flag speaks of the latest read alone; left standing, it would keep the connection
    // waiting to write after the handshake had moved on.
    readWantsWrite_ = false;
    ERR_clear_error();
    int n = SSL_read(ssl_, into, static_cast<int>(room));
    if (n > 0) return n;
    switch (SSL_get_error(ssl_, n)) {
    case SSL_ERROR_WANT_READ:
        return kAgain;
    case SSL_ERROR_WANT_WRITE:
        readWantsWrite_ = true;
        return kAgain;
    case SSL_ERROR_ZERO_RETURN:
        return 0;  // the browser's close_notify
    default:
        ERR_clear_error();
        return kFailed;  // a handshake refused (an old protocol, plain HTTP), or a reset
    }
}

ssize_t WebWire::Send(const char* from, size_t size) {
    if (fd_ < 0) return kFailed;
    if (!ssl_) {
        ssize_t n = send(fd_, from, size, MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EINTR ? kAgain : kFailed;
        return n;
    }
    ERR_clear_error();
    // Partial writes are enabled, so the count may be less than `size`. After kAgain the same
    // bytes must be offered again first; their address may differ, their content may not.
    int n = SSL_write(ssl_, from, static_cast<int>(size));
    if (n > 0) return n;
    int error = SSL_get_error(ssl_, n);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) return kAgain;
    ERR_clear_error();
    return kFailed;
}

// True with bytes left in `out` means the socket is full and the rest goes on a later call. If
// 5000 bytes are queued and 3000 go, the first 3000 are erased and the loop offers the other 2000.
// As only sent bytes are erased and new ones belong at the end, a retry begins with the bytes TLS
// expects.
bool WebWire::SendQueued(std::string& out) {
    while (!out.empty()) {
        ssize_t n = Send(out.data(), out.size());
        if (n == kAgain) return true;
        if (n <= 0) return false;
        out.erase(0, static_cast<size_t>(n));
    }
    return true;
}

// TLS decrypts whole records: a read of 4096 bytes from a record of 16384 leaves 12288 here, and
// waiting on the socket alone would miss them.
bool WebWire::Buffered() const { return ssl_ && SSL_pending(ssl_) > 0; }

// May be called more than once: fd_ becomes -1 at the end, so the destructor cannot close a
// descriptor number that has since been given to something else.
void WebWire::Close() {
    if (fd_ < 0) return;
    if (ssl_) {
        ERR_clear_error();
        // OpenSSL treats a shutdown during the handshake as an error, so the close message is sent
        // only once the handshake is done. SSL_free leaves the socket open, which is why it is
        // closed separately below.
        if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
        ERR_clear_error();
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    fd_ = -1;
}

TlsCertificate::~TlsCertificate() {
    if (context_) SSL_CTX_free(context_);
}

// A file that cannot be looked at keeps the default stamp (-1, -1, 0), so its vanishing or return
// counts as a change. The inode catches a file replaced by another of the same size and time.
TlsCertificate::Stamp TlsCertificate::StampOf(const std::string& path) {
    Stamp stamp;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        stamp.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        stamp.size = st.st_size;
        stamp.inode = st.st_ino;
    }
    return stamp;
}

// Builds a whole new context without touching context_, so a failure costs nothing that is in use.
// The caller owns the result.
ssl_ctx_st* TlsCertificate::Load(std::string& error) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        error = OpenSslError();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Idle connections give their buffers back (each would hold some 70 KiB).
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1) {
        error = "the TLS 1.2 ciphers: " + OpenSslError();
    } else if (SSL_CTX_use_certificate_chain_file(context, certificatePath_.c_str()) != 1) {
        error = "the certificate " + certificatePath_ + " cannot be read: " + OpenSslError();
    } else if (SSL_CTX_use_PrivateKey_file(context, keyPath_.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "the key " + keyPath_ + " cannot be read: " + OpenSslError();
    } else if (SSL_CTX_check_private_key(context) != 1) {
        error = "the key " + keyPath_ + " is not the certificate's";
    } else {
        ERR_clear_error();
        return context;
    }
    ERR_clear_error();
    SSL_CTX_free(context);
    return nullptr;
}

bool TlsCertificate::Open(const std::string& certificatePath, const std::string& keyPath, std::string& error) {
    certificatePath_ = certificatePath;
    keyPath_ = keyPath;
    // Stamped before loading: a file replaced during the load then differs from its stamp, and a
    // later Refresh notices.
    certificateStamp_ = StampOf(certificatePath_);
    keyStamp_ = StampOf(keyPath_);
    context_ = Load(error);
    if (!context_) return false;
    lastLook_ = Clock::now();
    if (X509* certificate = SSL_CTX_get0_certificate(context_)) {
        char subject[256] = {};
        X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
        subject_ = subject;
    }
    return true;
}

void TlsCertificate::Refresh(Clock::time_point now, std::string& report) {
    if (!context_ || now - lastLook_ < kLookEvery) return;
    lastLook_ = now;
    Stamp certificate = StampOf(certificatePath_), key = StampOf(keyPath_);
    if (certificate == certificateStamp_ && key == keyStamp_) return;
    std::string error;
    SSL_CTX* fresh = Load(error);
    // If the certificate is replaced now and the key five seconds later, the first look finds a
    // pair that does not match and keeps the old context. Storing the stamps even so prevents the
    // same report every two seconds; the key's change then triggers another load.
    if (!fresh) {
        // Perhaps one file is new and the other not yet: tried again when
        // either changes once more; meanwhile the old ones serve.
        certificateStamp_ = certificate;
        keyStamp_ = key;
        report += "the new TLS certificate is not taken yet (" + error + "); the one before still serves\n";
        return;
    }
    SSL_CTX_free(context_);  // connections made with it keep their own reference
    context_ = fresh;
    certificateStamp_ = certificate;
    keyStamp_ = key;
    subject_.clear();
    if (X509* x = SSL_CTX_get0_certificate(context_)) {
        char subject[256] = {};
        X509_NAME_oneline(X509_get_subject_name(x), subject, sizeof subject);
        subject_ = subject;
    }
    report += "the TLS certificate " + certificatePath_ + " is read again (" + subject_ + ")\n";
}

// The caller owns the result and keeps `fd` even when null is returned, since SSL_free does not
// close it.
ssl_st* TlsCertificate::Accept(int fd) {
    SSL* ssl = SSL_new(context_);
    if (!ssl) return nullptr;
    if (SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_accept_state(ssl);
    return ssl;
}

}  // namespace tqnode
