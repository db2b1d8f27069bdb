// The sysop's words around a call: the welcome before the name prompt (the
// BBS's own text, else a greeting with its name), the wait for a key that
// lets the caller read what the server said before the door clears the
// screen, and the goodbye after the door.
#include "tools/tqnode/server/server_loop.h"

#include "platform/host/cp437.h"

namespace tqnode::serving {
namespace {

// How long a welcome in code page 437 graphics waits for the caller's
// terminal type: for the answer to the question, then for the type promised.
constexpr auto kAnswerWait = std::chrono::seconds(1);
constexpr auto kPromisedTypeWait = std::chrono::seconds(3);

constexpr const char* kPressAKey = "Press any key to go on. ";

}  // namespace

// The welcome and the name prompt; what the caller typed meanwhile is taken
// at the prompt.
void Server::SendOpening(Session& s) {
    s.openingHeld = false;
    const std::string& welcome = welcome_.Get();
    Say(s, welcome + s.dialogue->Opening(welcome.empty() ? greeting_ : std::string()));
    if (!s.typeAhead.empty()) {
        std::string typed = std::move(s.typeAhead);
        s.typeAhead.clear();
        OnTyped(s, typed);
        Wipe(typed);
    }
}

void Server::WatchHeldOpening(Session& s, Clock::time_point now) {
    if (!s.openingHeld) return;
    if (s.caller->ProfileSettled()) {
        SendOpening(s);
        return;
    }
    s.openingDeadline = s.openingSince + (s.caller->AwaitingTerminalType() ? kPromisedTypeWait : kAnswerWait);
    if (now >= s.openingDeadline) SendOpening(s);
}

// Logged in: what the server said (the greeting, wrong passwords typed for
// the name) stays on the screen until the caller presses a key, or for the
// sysop's --key-wait at most, before the door clears it.
void Server::StartKeyWait(Session& s) {
    if (options_.keyWaitSecs <= 0 || s.inputEnded) return;
    s.waitingForKey = true;
    s.keyWaitUntil = Clock::now() + std::chrono::seconds(options_.keyWaitSecs);
    Say(s, kPressAKey);
}

void Server::EndKeyWait(Session& s) {
    if (!s.waitingForKey) return;
    s.waitingForKey = false;
    Say(s, "\r\n");
}

// After the door: the time left, then the sysop's goodbye (or a word of the
// server's own).
std::string Server::Farewell(int32_t secondsLeft) {
    if (secondsLeft < 0) secondsLeft = 0;
    std::string words = "\r\nYou have " + std::to_string(secondsLeft / 60) + " minutes and " +
                        std::to_string(secondsLeft % 60) + " seconds left.";
    const std::string& goodbye = goodbye_.Get();
    if (!goodbye.empty()) return words + "\r\n" + goodbye;
    if (!options_.bbsName.empty()) {
        auto name = hostpc::Utf8ToCp437(options_.bbsName);
        words += " Thank you for calling " + (name ? *name : std::string("us")) + ".";
    }
    return words + " Goodbye!\r\n";
}

}  // namespace tqnode::serving
