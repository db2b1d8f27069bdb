// A caller on SSH: libssh's session on the connection's socket, run in the
// server's loop without blocking (the socket is polled with the others; each
// read or flush does what has come and returns). The caller proves who it is
// to the server, not to this file: a password or public key it offers waits
// here as a Request until the server has checked it against the user base
// and answers. One session channel with a pty and a shell is the line; the
// pty's terminal type chooses the terminal profile, as telnet's does.
//
// Memory: libssh holds at most one packet the peer is sending (its limit is
// 256 KiB, in the key exchange as after it); typing waits here up to
// kTypedRoom, then in libssh's channel buffer, which the channel's window
// keeps from growing, and a peer that sends past its window to more than
// kMostUnread is hung up. Output: what the server queued (its own high-water
// mark) and, in libssh, at most one chunk of kChunk bytes the socket has not
// taken: nothing more is handed to libssh until it has gone.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <string>
#include <string_view>

#include "tools/tqnode/callers/ssh_host.h"
#include "tools/tqnode/callers/terminal_profile.h"
#include "tools/tqnode/net/caller_connection.h"

namespace tqnode {

class SshCaller : public CallerConnection {
public:
    static constexpr size_t kChunk = 16 * 1024;
    static constexpr size_t kTypedRoom = 16 * 1024;
    static constexpr size_t kMostUnread = 64 * 1024;
    static constexpr int kMostRequests = 20;  // authentication requests in one connection

    // Takes `fd`, a connected non-blocking socket (libssh closes it).
    // `promptUser` is the SSH user name that needs no authentication and
    // gets the ordinary name prompt instead (the guest, new users).
    SshCaller(int fd, SshHost& host, TerminalSetting terminal, std::string promptUser);
    ~SshCaller() override;

    int Fd() const override { return fd_; }
    void Start() override;
    ReadResult Read(std::string& typed) override;
    void Send(const std::string& cp437) override;
    size_t PendingOutput() const override;
    bool WantsWrite() const override;
    bool Flush() override;
    void Close() override;
    bool HasBufferedInput() const override { return !typed_.empty() || mayHaveInput_; }
    void LockProfile() override { profile_.ForDoor(); }

    // What a caller asks to be let in with; one at a time, answered by Answer.
    struct Request {
        enum class Kind {
            Password,    // `password` for `user`
            KeyOffered,  // may `user` log in with this key? (no proof yet)
            KeySigned,   // `user` proved it holds this key
        };
        Kind kind = Kind::Password;
        std::string user;      // as the client sent it (UTF-8)
        std::string password;  // UTF-8; wiped when answered
        std::string keyType;   // "ssh-ed25519"...
        std::string keyBase64;
    };
    Request* PendingRequest() { return hasRequest_ ? &request_ : nullptr; }
    // Let in (or, for KeyOffered, the key is one the account has) or not.
    void Answer(bool accepted);

    // The caller came as the prompt user: no authentication; the login is
    // the name prompt's.
    bool PromptLogin() const { return promptLogin_; }
    // The shell has opened since the last call (the caller's terminal is
    // there: text for it goes out from now on).
    bool TakeShellOpened();
    const std::string& TerminalType() const { return terminalType_; }
    int Columns() const { return columns_; }
    int Rows() const { return rows_; }

private:
    enum class Phase { KeyExchange, Authenticating, Authenticated, Gone };

    void Handle(ssh_message message);
    void HandleAuth(ssh_message message);
    void HandleChannelOpen(ssh_message message);
    void HandleChannelRequest(ssh_message message);
    void OpenShell();
    void TakeTyped(std::string_view bytes);
    void TakeRefused();
    void Fail();
    static int OnData(ssh_session, ssh_channel, void* data, uint32_t length, int isStderr, void* self);
    static void OnClose(ssh_session, ssh_channel, void* self);

    int fd_;
    ssh_session session_ = nullptr;
    ssh_channel channel_ = nullptr;
    ssh_channel_callbacks_struct channelCallbacks_{};
    TerminalSetting setting_;
    TerminalProfile profile_;
    std::string promptUser_;
    Phase phase_ = Phase::KeyExchange;
    ssh_message held_ = nullptr;  // the authentication request the server is checking
    Request request_;
    bool hasRequest_ = false;
    int requests_ = 0;
    bool promptLogin_ = false;
    bool pty_ = false;
    bool shellOpen_ = false;
    bool shellOpened_ = false;  // not yet told through TakeShellOpened
    bool refused_ = false;      // typing was left in libssh's channel buffer
    bool mayHaveInput_ = false;  // a flush read the socket: messages may wait in libssh
    std::string terminalType_;
    int columns_ = 80, rows_ = 25;
    std::string early_;   // CP437 for the caller before the shell opened
    std::string queued_;  // for the caller, as its terminal needs it, not yet handed to libssh
    std::string typed_;   // CP437 typed, not yet read
};

}  // namespace tqnode
