#include "tools/tqnode/callers/ssh_caller.h"

#include <strings.h>
#include <unistd.h>

#include <libssh/server.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/tqnode/base/wipe.h"

// The authentication requests are libssh's messages, held until the server
// has checked them on its password workers: only the message interface lets
// an answer wait, so its functions are used although libssh marks some of
// them deprecated in favour of callbacks that must answer at once.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace tqnode {
namespace {

constexpr int kMessagesPerRead = 16;  // a peer's messages taken per read; the rest wait for the next turn
constexpr int kAuthMethods = SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY;

}  // namespace

SshCaller::SshCaller(int fd, SshHost& host, TerminalSetting terminal, std::string promptUser)
    : fd_(fd), setting_(terminal), profile_(ChooseProfile(terminal, "")), promptUser_(std::move(promptUser)) {
    session_ = ssh_new();
    if (!session_ || ssh_bind_accept_fd(host.Bind(), session_, fd) != SSH_OK) {
        if (!session_) close(fd);
        Fail();
        return;
    }
    ssh_set_blocking(session_, 0);
    ssh_set_auth_methods(session_, kAuthMethods);
    ssh_callbacks_init(&channelCallbacks_);
    channelCallbacks_.userdata = this;
    channelCallbacks_.channel_data_function = OnData;
    // The end of the caller's typing (EOF) is not the end of the call: the
    // door's screen still goes to it. A closed channel is.
    channelCallbacks_.channel_close_function = OnClose;
}

SshCaller::~SshCaller() { Close(); }

void SshCaller::Fail() {
    phase_ = Phase::Gone;
}

// The server's banner goes first; the rest comes as the client answers.
void SshCaller::Start() {
    if (phase_ != Phase::KeyExchange) return;
    if (ssh_handle_key_exchange(session_) == SSH_ERROR) Fail();
}

CallerConnection::ReadResult SshCaller::Read(std::string& typed) {
    mayHaveInput_ = false;
    if (phase_ == Phase::KeyExchange) {
        int rc = ssh_handle_key_exchange(session_);
        if (rc == SSH_AGAIN) return ReadResult::Nothing;
        if (rc != SSH_OK) Fail();
        else phase_ = Phase::Authenticating;
    }
    if (phase_ == Phase::Gone) return ReadResult::Gone;
    if (refused_) TakeRefused();
    // While a request is being checked the client waits for its answer; a
    // client that sends more meanwhile is read again once it has it.
    for (int i = 0; i < kMessagesPerRead && !hasRequest_ && phase_ != Phase::Gone; ++i) {
        ssh_message message = ssh_message_get(session_);
        if (!message) break;
        Handle(message);
    }
    if (phase_ != Phase::Gone && (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) Fail();
    if (phase_ == Phase::Gone) return ReadResult::Gone;
    if (typed_.empty()) return ReadResult::Data;  // protocol only, but the server may have a request to see to
    AppendWiping(typed, typed_);
    Wipe(typed_);
    return ReadResult::Data;
}

void SshCaller::Handle(ssh_message message) {
    switch (ssh_message_type(message)) {
    case SSH_REQUEST_AUTH:
        HandleAuth(message);
        return;
    case SSH_REQUEST_CHANNEL_OPEN:
        HandleChannelOpen(message);
        break;
    case SSH_REQUEST_CHANNEL:
        HandleChannelRequest(message);
        break;
    default:
        // Services are taken (ssh-userauth); forwarding and every global
        // request are refused.
        ssh_message_reply_default(message);
        break;
    }
    ssh_message_free(message);
}

void SshCaller::HandleAuth(ssh_message message) {
    if (phase_ != Phase::Authenticating || ++requests_ > kMostRequests) {
        ssh_message_free(message);
        Fail();  // asked too often: a guesser, not a caller
        return;
    }
    std::string user = ssh_message_auth_user(message) ? ssh_message_auth_user(message) : "";
    int method = ssh_message_subtype(message);
    if (strcasecmp(user.c_str(), promptUser_.c_str()) == 0 && !promptUser_.empty()) {
        // The name prompt's user is let in as it comes, whatever it offers:
        // the login is the prompt's.
        promptLogin_ = true;
        phase_ = Phase::Authenticated;
        ssh_message_auth_reply_success(message, 0);
        ssh_message_free(message);
        return;
    }
    request_ = Request{};
    request_.user = user;
    if (method == SSH_AUTH_METHOD_PASSWORD && ssh_message_auth_password(message)) {
        request_.kind = Request::Kind::Password;
        request_.password = ssh_message_auth_password(message);
    } else if (method == SSH_AUTH_METHOD_PUBLICKEY && ssh_message_auth_pubkey(message)) {
        ssh_publickey_state_e state = ssh_message_auth_publickey_state(message);
        if (state != SSH_PUBLICKEY_STATE_NONE && state != SSH_PUBLICKEY_STATE_VALID) {
            ssh_message_reply_default(message);  // a signature that does not verify
            ssh_message_free(message);
            return;
        }
        ssh_key key = ssh_message_auth_pubkey(message);
        char* base64 = nullptr;
        const char* type = ssh_key_type_to_char(ssh_key_type(key));
        if (!type || ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK) {
            ssh_message_reply_default(message);
            ssh_message_free(message);
            return;
        }
        request_.kind = state == SSH_PUBLICKEY_STATE_VALID ? Request::Kind::KeySigned : Request::Kind::KeyOffered;
        request_.keyType = type;
        request_.keyBase64 = base64;
        ssh_string_free_char(base64);
    } else {
        // "none", keyboard-interactive...: the methods there are are named.
        ssh_message_auth_set_methods(message, kAuthMethods);
        ssh_message_reply_default(message);
        ssh_message_free(message);
        return;
    }
    held_ = message;
    hasRequest_ = true;
}

void SshCaller::Answer(bool accepted) {
    if (!hasRequest_) return;
    hasRequest_ = false;
    Wipe(request_.password);
    if (request_.kind == Request::Kind::KeyOffered && accepted) {
        ssh_message_auth_reply_pk_ok_simple(held_);
    } else if (accepted) {
        phase_ = Phase::Authenticated;
        ssh_message_auth_reply_success(held_, 0);
    } else {
        ssh_message_auth_set_methods(held_, kAuthMethods);
        ssh_message_reply_default(held_);
    }
    ssh_message_free(held_);
    held_ = nullptr;
    mayHaveInput_ = true;  // the client's next request may be here already
}

void SshCaller::HandleChannelOpen(ssh_message message) {
    // One session channel, once in; no forwarding, no second channel.
    if (phase_ != Phase::Authenticated || channel_ || ssh_message_subtype(message) != SSH_CHANNEL_SESSION) {
        ssh_message_reply_default(message);
        return;
    }
    channel_ = ssh_message_channel_request_open_reply_accept(message);
    if (!channel_) {
        Fail();
        return;
    }
    ssh_set_channel_callbacks(channel_, &channelCallbacks_);
}

void SshCaller::HandleChannelRequest(ssh_message message) {
    if (!channel_ || ssh_message_channel_request_channel(message) != channel_) {
        ssh_message_reply_default(message);
        return;
    }
    switch (ssh_message_subtype(message)) {
    case SSH_CHANNEL_REQUEST_PTY:
        if (shellOpen_) break;  // the profile is chosen
        pty_ = true;
        terminalType_ = ssh_message_channel_request_pty_term(message) ? ssh_message_channel_request_pty_term(message) : "";
        columns_ = ssh_message_channel_request_pty_width(message);
        rows_ = ssh_message_channel_request_pty_height(message);
        profile_.Choose(ChooseProfile(setting_, terminalType_));
        ssh_message_channel_request_reply_success(message);
        return;
    case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
        columns_ = ssh_message_channel_request_pty_width(message);
        rows_ = ssh_message_channel_request_pty_height(message);
        return;  // asks no answer
    case SSH_CHANNEL_REQUEST_SHELL:
        if (shellOpen_) break;
        ssh_message_channel_request_reply_success(message);
        OpenShell();
        return;
    case SSH_CHANNEL_REQUEST_ENV:
        ssh_message_channel_request_reply_success(message);  // taken and not used
        return;
    default:
        break;  // exec, subsystems (sftp), X11, agent: there is only the BBS here
    }
    ssh_message_reply_default(message);
}

void SshCaller::OpenShell() {
    shellOpen_ = shellOpened_ = true;
    std::string notice;
    if (pty_ && columns_ > 0 && rows_ > 0 && (columns_ < 80 || rows_ < 25))
        notice = "\r\nYour window is " + std::to_string(columns_) + " x " + std::to_string(rows_) +
                 "; the BBS's screen is 80 x 25. Make your window at least that large to see all of it.\r\n";
    profile_.ToCaller(notice + early_, queued_);
    Wipe(early_);
}

bool SshCaller::TakeShellOpened() {
    bool opened = shellOpened_;
    shellOpened_ = false;
    return opened;
}

// Typing comes here as libssh reads it, during a read or a flush. What does
// not fit stays in libssh's channel buffer, and the channel's window does not
// grow again until it has been taken.
int SshCaller::OnData(ssh_session, ssh_channel, void* data, uint32_t length, int isStderr, void* self) {
    auto* caller = static_cast<SshCaller*>(self);
    if (isStderr) return static_cast<int>(length);  // a client has no business there
    size_t room = kTypedRoom > caller->typed_.size() ? kTypedRoom - caller->typed_.size() : 0;
    size_t taken = std::min<size_t>(room, length);
    if (taken < length) {
        caller->refused_ = true;
        if (length - taken > kMostUnread) {
            // Past its window: the client ignores the flow control.
            caller->Fail();
            return static_cast<int>(length);
        }
    }
    caller->TakeTyped(std::string_view(static_cast<const char*>(data), taken));
    return static_cast<int>(taken);
}

void SshCaller::OnClose(ssh_session, ssh_channel, void* self) { static_cast<SshCaller*>(self)->Fail(); }

// What the caller typed, in the door's code page, onto typed_: through a
// string made big enough at once, and onto typed_ without leaving a copy
// behind when it grows (it may hold a password).
void SshCaller::TakeTyped(std::string_view bytes) {
    std::string converted;
    converted.reserve(bytes.size());  // the code page's form is never longer
    profile_.FromCaller(bytes, converted);
    AppendWiping(typed_, converted);
    Wipe(converted);
}

void SshCaller::TakeRefused() {
    refused_ = false;
    char buffer[4096];
    while (typed_.size() < kTypedRoom && ssh_channel_poll(channel_, 0) > 0) {
        size_t want = std::min(sizeof buffer, kTypedRoom - typed_.size());
        int n = ssh_channel_read_nonblocking(channel_, buffer, static_cast<uint32_t>(want), 0);
        if (n <= 0) break;
        TakeTyped(std::string_view(buffer, static_cast<size_t>(n)));
    }
    WipeBytes(buffer, sizeof buffer);
    if (ssh_channel_poll(channel_, 0) > 0) refused_ = true;
}

void SshCaller::Send(const std::string& cp437) {
    if (phase_ == Phase::Gone) return;
    if (!shellOpen_) early_ += cp437;
    else profile_.ToCaller(cp437, queued_);
}

size_t SshCaller::PendingOutput() const {
    if (!session_ || phase_ == Phase::Gone) return 0;
    bool inLibssh = ssh_get_status(session_) & SSH_WRITE_PENDING;
    return early_.size() + queued_.size() + (inLibssh ? kChunk : 0);
}

bool SshCaller::WantsWrite() const {
    if (!session_ || phase_ == Phase::Gone) return false;
    if (ssh_get_status(session_) & SSH_WRITE_PENDING) return true;
    // Queued text waits for the client's window, which comes as input.
    return shellOpen_ && !queued_.empty() && channel_ && ssh_channel_window_size(channel_) > 0;
}

bool SshCaller::Flush() {
    if (phase_ == Phase::Gone || !session_) return false;
    while (shellOpen_ && channel_ && !queued_.empty() && !(ssh_get_status(session_) & SSH_WRITE_PENDING)) {
        uint32_t window = ssh_channel_window_size(channel_);
        if (window == 0) break;
        size_t n = std::min({queued_.size(), static_cast<size_t>(window), kChunk});
        int wrote = ssh_channel_write(channel_, queued_.data(), static_cast<uint32_t>(n));
        if (wrote == SSH_ERROR) {
            Fail();
            return false;
        }
        if (wrote <= 0) break;
        queued_.erase(0, static_cast<size_t>(wrote));
    }
    if (ssh_get_status(session_) & SSH_WRITE_PENDING) {
        // libssh writes what it holds only as it also reads.
        if (ssh_blocking_flush(session_, 0) == SSH_ERROR) {
            Fail();
            return false;
        }
        // What it read meanwhile may be waiting in libssh; looked at once the
        // output has moved (not while the socket stays full, which would
        // only turn the loop round and round).
        if (!(ssh_get_status(session_) & SSH_WRITE_PENDING)) mayHaveInput_ = true;
    }
    if (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) Fail();
    return phase_ != Phase::Gone;
}

void SshCaller::Close() {
    if (!session_) return;
    if (held_) {
        ssh_message_free(held_);
        held_ = nullptr;
    }
    Wipe(request_.password);
    Wipe(typed_);
    if (phase_ != Phase::Gone && channel_) {
        // The end of the session for the client: exit status 0, the end of
        // its output, the channel closed; sent if the socket takes them now.
        ssh_channel_request_send_exit_status(channel_, 0);
        ssh_channel_send_eof(channel_);
        ssh_channel_close(channel_);
        ssh_blocking_flush(session_, 0);
    }
    if (channel_) ssh_channel_free(channel_);
    channel_ = nullptr;
    ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
    fd_ = -1;
    phase_ = Phase::Gone;
    queued_.clear();
    early_.clear();
}

}  // namespace tqnode
