/*
 * Turns the bytes a caller types into a name, and that name into an admitted or refused call. Feed
 * gathers the name over as many calls as the bytes take and reports when Enter ends it.
 * LogInCaller takes the finished name, has the user base look it up as UTF-8 and fills a
 * LoginResult with CP437 words for the caller.
 */
#include "tools/tqnode/login.h"

#include "platform/host/cp437.h"
#include "tools/tqnode/session_log.h"

namespace tqnode {

bool NameEntry::Feed(const std::string& typed, std::string& echo) {
    // Read as unsigned, so that CP437 letters from 0x80 up pass the >= 0x20 test below instead of
    // counting as negative.
    for (unsigned char c : typed) {
        if (c == '\r' || c == '\n') {
            echo += "\r\n";
            return true;
        }
        if (c == 8 || c == 0x7F) {
            // Backspace on an empty name echoes nothing, so the cursor cannot run back over the
            // prompt.
            if (!typed_.empty()) {
                typed_.pop_back();
                echo += "\b \b";
            }
        } else if (c >= 0x20 && typed_.size() < kMaxNameTyped) {
            typed_ += static_cast<char>(c);
            echo += static_cast<char>(c);
        }
    }
    return false;
}

LoginResult LogInCaller(UserBase& users, const std::string& typedCp437, time_t now) {
    LoginResult result;
    std::string typed = hostpc::Cp437ToUtf8(typedCp437);
    result.user = users.LogIn(typed, LocalTime(now, "%Y-%m-%d"), LocalTime(now, "%m-%d-%y"), LocalTime(now, "%H:%M"),
                              result.error);
    if (!result.user) {
        result.refusal = "user-base-error";
        result.farewell = "Sorry, the user base cannot be reached. Please call again later.\r\n";
        return result;
    }
    std::string name = *result.user->Find("userName");
    bool known = !typed.empty() && name != kGuestName;
    if (!typed.empty() && !known)
        result.said += "No user of that name here; you come in as " + *hostpc::Utf8ToCp437(name) + ".\r\n";
    auto cp437Name = hostpc::Utf8ToCp437(name);
    result.said += "Hello, " + (cp437Name ? *cp437Name : std::string("caller")) + "!\r\n";
    result.timeLeftSecs = static_cast<int32_t>(std::stoll(*result.user->Find("timeLeftSecs")));
    // The user and the greeting stay filled in on this refusal, so a caller of this function has
    // to look at `refusal`, not only at `user`.
    if (result.timeLeftSecs <= 0) {
        result.refusal = "no-time-left";
        result.farewell = "You have no time left today. Please call again tomorrow.\r\n";
    }
    return result;
}

}  // namespace tqnode
