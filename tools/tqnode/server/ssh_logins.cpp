// Callers over SSH: the listener and host key, and the server's side of an
// SSH login. The SSH client offers a password or a key for a user name; the
// server checks it as it checks a password typed at the prompt (on the
// password workers, after the address's slow-down, counted and logged when
// wrong) or against the keys the sysop gave the account. The SSH user name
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
    if (SshCaller::Request* request = ssh.PendingRequest(); request && s.check == Check::None) OnSshRequest(s, *request);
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
        StartCheck(s);
        return;
    }
    // A key: the account's if the sysop gave it the key. An offer is only
    // answered; a key proved and not the account's counts as a wrong login.
    std::string error, name, ignored;
    std::optional<Account> account;
    if (NormaliseUserName(request.user, name, ignored)) account = users_.FindAccount(name, error);
    bool listed = account && !account->guest && sshKeys_.Has(account->id, request.keyType, request.keyBase64, error);
    if (!error.empty()) LogError(s, error);
    if (request.kind == SshCaller::Request::Kind::KeyOffered) {
        s.ssh->Answer(listed);
        return;
    }
    if (!listed) {
        RecordFailedLogin(s, request.user, "key-refused");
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
