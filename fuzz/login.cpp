// What a caller types at tqnode's "Name: " prompt, any bytes (code page 437,
// as the telnet line hands them over), cut into reads by the first byte; at
// Enter the name goes to the login dialogue, against a user base holding two
// users with passwords and the guest.
//
// Checks: the echo, played on a line of the caller's screen, shows exactly
// the name taken so far, which is at most 30 characters and holds no control
// bytes; Enter alone and the guest's name come in as the guest; any other
// name is asked for a password, for the user of that name (matched without
// regard to case) or, when there is none, for no account at all.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/support/check.h"
#include "platform/host/cp437.h"
#include "tools/tqnode/accounts/login.h"
#include "tools/tqnode/accounts/user_base.h"
#include "tools/tqnode/accounts/user_name.h"

namespace {

using namespace fuzz;

const char* const kUsers[] = {"Ada Lindqvist", "Bj\xc3\xb6rn \xc3\x85s"};  // UTF-8

tqnode::UserBase& Users() {
    static tqnode::UserBase* users = [] {
        char pattern[] = "/tmp/tq-fuzz-login-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (!dir) Fail("cannot make a directory for the user base");
        static std::string root = dir;
        std::atexit([] { std::error_code ignored; std::filesystem::remove_all(root, ignored); });
        auto* base = new tqnode::UserBase;
        std::string error;
        if (!base->Open(root + "/users.db", error)) Fail("user base: " + error);
        for (const char* name : kUsers)
            if (!base->Add(name, {"timeLeftSecs=3600", "dailySecs=3600"}, "$argon2id$not-checked-here", error))
                Fail("user base: " + error);
        return base;
    }();
    return *users;
}

// The caller's line after the echo: characters appear, BS blank BS erases one.
std::string Played(const std::string& echo) {
    std::string line;
    for (size_t i = 0; i < echo.size(); ++i) {
        if (echo.compare(i, 3, "\b \b") == 0) {
            FUZZ_REQUIRE(!line.empty(), "the echo never erases left of the name");
            line.pop_back();
            i += 2;
        } else if (echo.compare(i, 2, "\r\n") == 0 && i + 2 == echo.size()) {
            break;  // Enter
        } else {
            line += echo[i];
        }
    }
    return line;
}

std::string Trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputReader input(data, size);
    size_t readSize = 1 + input.Byte() % 8;
    tqnode::NameEntry entry;
    std::string echo;
    bool entered = false;
    while (!input.Empty() && !entered) entered = entry.Feed(std::string(input.Bytes(readSize)), echo);

    const std::string& name = entry.Typed();
    // A character outside code page 437 (typed on a UTF-8 terminal) is kept
    // as kOutsideCodePage and shown as '?'.
    std::string shown = name;
    std::replace(shown.begin(), shown.end(), tqnode::kOutsideCodePage, '?');
    FUZZ_REQUIRE(Played(echo) == shown, "the caller's screen shows the name taken: " + Shown(Played(echo)) + " for " + Shown(name));
    FUZZ_REQUIRE(name.size() <= tqnode::kMaxNameTyped, "a name of at most 30 characters");
    for (unsigned char c : name)
        FUZZ_REQUIRE((c >= 0x20 && c != 0x7F) || static_cast<char>(c) == tqnode::kOutsideCodePage,
                     "a name without control bytes: " + Shown(name));
    if (!entered) return 0;

    tqnode::LoginDialogue dialogue(tqnode::LoginPolicy{});
    std::string said;
    dialogue.Feed(name + "\r", said);
    if (dialogue.GetState() == tqnode::LoginDialogue::State::LookingUp) {
        tqnode::NameAnswer answer;
        std::string error;
        answer.account = Users().FindAccount(dialogue.NameToLookUp(), error);
        FUZZ_REQUIRE(error.empty(), "user base: " + error);
        dialogue.Found(answer, said);
    }
    if (name.find(tqnode::kOutsideCodePage) != std::string::npos) {
        FUZZ_REQUIRE(dialogue.GetState() == tqnode::LoginDialogue::State::Name && said.size() >= 6 &&
                         said.compare(said.size() - 6, 6, "Name: ") == 0,
                     "typed " + Shown(name) + ", outside code page 437, not asked again: " + Shown(said));
        return 0;
    }
    std::string typed = tqnode::FoldUserName(Trimmed(hostpc::Cp437ToUtf8(name)));
    if (typed.empty() || typed == tqnode::FoldUserName(tqnode::kGuestName)) {
        FUZZ_REQUIRE(dialogue.GetState() == tqnode::LoginDialogue::State::Admitted &&
                         dialogue.AdmittedAccount().name == tqnode::kGuestName,
                     "typed " + Shown(name) + ", not admitted as the guest: " + Shown(said));
        return 0;
    }
    std::string expected;
    for (const char* user : kUsers)
        if (typed == tqnode::FoldUserName(user)) expected = user;
    FUZZ_REQUIRE(dialogue.GetState() == tqnode::LoginDialogue::State::Password && said.size() >= 10 &&
                     said.compare(said.size() - 10, 10, "Password: ") == 0,
                 "typed " + Shown(name) + ", no password asked for: " + Shown(said));
    const auto& account = dialogue.CheckedAccount();
    FUZZ_REQUIRE(expected.empty() ? !account : account && account->name == expected,
                 "typed " + Shown(name) + ", the password is for " + (account ? Shown(account->name) : "no account"));
    return 0;
}
