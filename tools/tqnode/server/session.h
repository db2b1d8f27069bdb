// One caller's session in tqnode serve, from the connection to the last
// byte sent: its phase, the login, the door, and the deadlines the loop
// watches for it.
#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "tools/tqnode/accounts/login.h"
#include "tools/tqnode/accounts/user_base.h"
#include "tools/tqnode/net/admission.h"
#include "tools/tqnode/net/caller_connection.h"
#include "tools/tqnode/nodes/door_bridge.h"

namespace tqnode {
class SshCaller;
}

namespace tqnode::serving {

using Clock = std::chrono::steady_clock;

enum class Phase { Login, Door, Closing, Done };

// A password's check, from the Enter to the answer: the account's
// slow-down (wrong passwords for it from anywhere) first, then the
// address's turn (its own wrong passwords), then the hash, read as it is
// then, on a hashing worker.
enum class Check {
    None,
    Reading,         // the account's row (and hash) being read from the user base
    HeldForAccount,  // waiting out the account's slow-down
    HeldForAddress,  // waiting for the address's turn
    Running,         // on a hashing worker
};

struct Session {
    int id = 0;
    std::unique_ptr<CallerConnection> caller;  // closed (Fd() < 0) once the caller is gone
    SshCaller* ssh = nullptr;   // `caller` itself, when the caller came over SSH
    bool admitAtShell = false;  // in over SSH: admitted once its shell is open
    const char* via = "telnet";  // the wire, for the log of failed logins: telnet, ssh, web
    int node = 0;           // 0: none held
    Phase phase = Phase::Login;
    std::string peer;
    std::string host;        // the caller's numeric address (behind a trusted proxy, the one it told)
    std::string addressKey;  // what the login limits count by
    AdmissionPool* loginPlace = nullptr;  // the pool it has a place in while it logs in
    bool typedAtLogin = false;  // typed something: the first wait is over
    bool guest = false;         // logged in as the guest
    std::unique_ptr<LoginDialogue> dialogue;
    Check check = Check::None;
    bool accountWaited = false;    // this check has had the account's slow-down
    bool addressReserved = false;  // and its turn among the address's checks
    bool loginDone = false;  // logged in; the door waits for the terminal type
    bool admitDue = false;   // the login is through, and the node and the count wait for their turn
    bool doorDue = false;    // logged in, and the door waits for its turn to start (its files, then its process)
    bool lookingUp = false;  // a name is being looked up
    bool admitting = false;  // the login is being written to the user base
    bool preparing = false;  // the door's files are being laid out
    bool launchDue = false;  // the door's files are laid out: its process waits for its turn
    bool inputEnded = false;  // the caller half-closed: it sends no more
    // The welcome waits for the caller's terminal profile (it has code page
    // 437 graphics), until openingDeadline at the most.
    bool openingHeld = false;
    Clock::time_point openingSince, openingDeadline;
    // Logged in: the words before the door wait for a key, until keyWaitUntil.
    bool waitingForKey = false;
    Clock::time_point keyWaitUntil;
    // Typed while the login was not at a prompt (a name being looked up, a
    // password being checked, the door yet to start): kept, as a modem's
    // buffer would keep it, for the prompt that follows or for the door.
    std::string typeAhead;
    std::string loggedUser;   // the account logged in or tried, for the session log
    std::optional<Account> checkedAccount;  // while a check runs
    std::optional<std::string> checkedHash;  // the hash the password was checked against
    int64_t heldAccount = 0;  // the account this call holds (one call an account), 0: none
    bool holdsAddressPlace = false;  // counted among its address's calls on nodes (doorsOfAddress_)
    int jobs = 0;  // user-base and disk jobs under way for it: the session stays until they are back
    // The call's record and line are being written: the caller is hung up
    // after them, so that whoever sees the hang-up finds both written.
    bool lineDue = false;
    time_t connectedAt = 0;
    // The login's deadline: the first wait until the caller types, then the
    // login timeout from the connection on.
    Clock::time_point loginStartedAt;
    Clock::time_point loginDeadline, terminalDeadline, killDeadline, drainDeadline, closeDeadline, checkAt;
    Clock::time_point busyNoticeAt;  // a login waiting for a locked user base is told so then
    bool outputWaiting = false;  // output waits for the caller...
    Clock::time_point outputMovedAt;  // ...and last moved then
    // What the last flush left queued: the socket took no more. Output
    // beyond it was queued since; up to it, only the socket's EPOLLOUT
    // makes another write worth trying.
    size_t pendingAfterFlush = 0;
    std::optional<User> user;
    PreparedDoor prepared;  // the door's files, laid out by the disk's thread
    DoorBridge door;
    bool callerGone = false;
    int32_t timeLeftSecs = 0;
    // What the loop has told the event set about this session's descriptors.
    int watchedCaller = -1, watchedLine = -1, watchedPort = -1;
    Clock::time_point timerAt = Clock::time_point::max();  // the deadline its timer is set for

    bool Connected() const { return caller->Fd() >= 0; }
};

}  // namespace tqnode::serving
