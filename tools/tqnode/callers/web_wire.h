// A browser's connection as bytes: the socket itself, or TLS over it
// (OpenSSL, non-blocking, its handshake done as the first bytes are read).
// The web front reads a request from it and the web caller runs its
// WebSocket over it, so HTTPS and WSS are HTTP and WS on another wire.
//
// TLS: versions 1.2 and 1.3 only; TLS 1.2 with ECDHE key exchange and AEAD
// ciphers alone (AES-GCM, ChaCha20-Poly1305), TLS 1.3 with OpenSSL's three;
// no compression, no renegotiation. The certificate (with its chain) and its
// key are read again when either file changes, and new connections get them
// from then on; a connection keeps the ones it began with.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace tqnode {

class WebWire {
public:
    // Takes `fd`; `ssl` (taken too) is the TLS of it, or null for none.
    WebWire(int fd, ssl_st* ssl) : fd_(fd), ssl_(ssl) {}
    ~WebWire();
    WebWire(const WebWire&) = delete;
    WebWire& operator=(const WebWire&) = delete;

    int Fd() const { return fd_; }
    bool Secure() const { return ssl_ != nullptr; }

    static constexpr ssize_t kAgain = -1;   // nothing now: wait for the socket
    static constexpr ssize_t kFailed = -2;  // gone, or TLS broken
    // Bytes into `into`: how many, 0 when the peer has closed, or kAgain, kFailed.
    ssize_t Receive(char* into, size_t room);
    // Bytes from `from`: how many went, or kAgain, kFailed.
    ssize_t Send(const char* from, size_t size);
    // Writes what it can of `out`, erasing what went: false when gone.
    bool SendQueued(std::string& out);
    // TLS waits to write before it can read again (its handshake).
    bool ReadWaitsForWrite() const { return readWantsWrite_; }
    // Decrypted bytes wait inside TLS that the socket will not signal.
    bool Buffered() const;
    // A TLS close for a peer still there (one try), then the socket closes.
    void Close();

private:
    int fd_;
    ssl_st* ssl_;
    bool readWantsWrite_ = false;
};

// The server's certificate and key for TLS, kept up to date with their files.
class TlsCertificate {
public:
    using Clock = std::chrono::steady_clock;

    TlsCertificate() = default;
    ~TlsCertificate();
    TlsCertificate(const TlsCertificate&) = delete;
    TlsCertificate& operator=(const TlsCertificate&) = delete;

    // Reads both files. False with a message.
    bool Open(const std::string& certificatePath, const std::string& keyPath, std::string& error);
    bool IsOpen() const { return context_ != nullptr; }
    // Looks at the files at most every few seconds; when either changed
    // and both read (the key the certificate's), new connections get them.
    // What happened is appended to `report` for the sysop.
    void Refresh(Clock::time_point now, std::string& report);
    // TLS for a new connection on `fd`, or null when OpenSSL fails.
    ssl_st* Accept(int fd);
    // What the current certificate says it is (its subject), for messages.
    const std::string& Subject() const { return subject_; }

private:
    struct Stamp {
        int64_t modifiedNs = -1;
        off_t size = -1;
        ino_t inode = 0;
        bool operator==(const Stamp&) const = default;
    };
    static Stamp StampOf(const std::string& path);
    ssl_ctx_st* Load(std::string& error);

    std::string certificatePath_, keyPath_;
    ssl_ctx_st* context_ = nullptr;
    std::string subject_;
    Stamp certificateStamp_, keyStamp_;
    Clock::time_point lastLook_{};
};

}  // namespace tqnode
