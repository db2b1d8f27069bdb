// Callers over SSH: the listener and host key, and the server's side of an
// SSH login. The SSH client offers a password or a key for a user name; the
// server checks it as it checks a password typed at the prompt (the name
// looked up, on the password workers after the account's and the address's
// slow-downs, counted and logged when wrong) or against the keys the sysop
// gave the account (looked up on a reader of the user base). The SSH user name
// --ssh-prompt-user comes in unchecked and gets the ordinary name prompt,
// for the guest and new users. Once in, an SSH caller is a caller like any.
#include <cstdio>

#include "platform/host/socket_address.h"
#include "tools/tqnode/server/server_loop.h"

namespace tqnode::serving {

bool Server::OpenSsh() {
    if (options_.ssh.empty()) return true;
    std::string error, keyPath = dir_ + "/ssh_host_ed25519_key";
    if (!sshHost_.Open(keyPath, error)) {
        std::fprintf(stderr, "tqnode: --ssh: %s\n", error.c_str());
        return false;
    }
    sshListenFd_ = ListenOn(options_.ssh, error);
    if (sshListenFd_ < 0) {
        std::fprintf(stderr, "tqnode: --ssh: %s\n", error.c_str());
        return false;
    }
    return true;  // said with the other listeners (Announce)
}

// After each read of an SSH caller: its shell opening, and the request it
// waits to have answered.
void Server::OnSshEvents(Session& s) {
    SshCaller& ssh = *s.ssh;
    if (ssh.TakeShellOpened() && s.phase == Phase::Login) {
        if (ssh.PromptLogin()) {
            SendOpening(s);
        } else if (s.admitAtShell) {
            s.admitAtShell = false;
            AfterDialogue(s);
        }
    }
    if (SshCaller::Request* request = ssh.PendingRequest(); request && s.check == Check::None && !s.lookingUp)
        OnSshRequest(s, *request);
}

void Server::OnSshRequest(Session& s, SshCaller::Request& request) {
    if (s.phase != Phase::Login || s.dialogue->GetState() != LoginDialogue::State::Name) {
        s.ssh->Answer(false);
        return;
    }
    if (request.kind == SshCaller::Request::Kind::Password) {
        // Checked as a password typed at the prompt: StartCheck, OnChecked.
        Secret password(request.password);
        Wipe(request.password);
        s.dialogue->Credentials(request.user, std::move(password));
        if (s.dialogue->GetState() == LoginDialogue::State::Refused) {
            s.ssh->Answer(false);
            EndCall(s, "", s.dialogue->Refusal());
            return;
        }
        AfterDialogue(s);  // the name looked up, then the check
        return;
    }
    // A key: the account's if the sysop gave it the key, looked up on a
    // reader of the user base. An offer is only answered; a key proved and
    // not the account's counts as a wrong login.
    std::string name, ignored;
    bool named = NormaliseUserName(request.user, name, ignored);
    SshCaller::Request::Kind kind = request.kind;
    std::string user = request.user, type = request.keyType, key = request.keyBase64;
    if (!named) {
        AnswerKey(s, kind, user, std::nullopt, false);
        return;
    }
    s.lookingUp = true;
    PinWhileAnswered(s);
    ReadFor(s, [this, name, kind, user, type, key](UserBase& base) {
        std::string error;
        std::optional<Account> account = base.FindAccount(name, error);
        bool listed = error.empty() && account && !account->guest && SshKeys(base).Has(account->id, type, key, error);
        if (account) account->passwordHash.reset();
        return std::function<void(Session&)>([this, kind, user, account, listed, error](Session& s) {
            s.lookingUp = false;
            if (!error.empty()) LogError(s, error);
            if (s.phase != Phase::Login || !s.Connected() || !s.ssh) return;
            AnswerKey(s, kind, user, account, listed);
        });
    });
}

void Server::AnswerKey(Session& s, SshCaller::Request::Kind kind, const std::string& user,
                       const std::optional<Account>& account, bool listed) {
    if (kind == SshCaller::Request::Kind::KeyOffered) {
        s.ssh->Answer(listed);
        return;
    }
    if (!listed) {
        RecordFailedLogin(s, user, "key-refused");
        s.ssh->Answer(false);
        return;
    }
    throttle_.Succeeded(s.addressKey, account->id);
    s.loggedUser = account->name;
    s.dialogue->Proven(*account, "key");
    s.ssh->Answer(true);
    s.admitAtShell = true;
}

// Whether the server takes the caller's typing now (the same rule the
// loop's interest in the socket follows).
bool Server::WantsInput(const Session& s) const {
    return s.Connected() && !s.inputEnded && s.caller->PendingOutput() < kOutputHighWater &&
           s.door.Input().size() + s.typeAhead.size() < kInputHighWater && !s.admitDue && !s.doorDue;
}

}  // namespace tqnode::serving
