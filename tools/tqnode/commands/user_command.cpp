// tqnode user --bbs DIR VERB ...: the user base. Each verb is one entry of
// the table below, with a command line of its own (`tqnode user add --help`).
#include <cctype>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "tools/tqnode/commands/bbs_directory.h"
#include "tools/tqnode/commands/command_line.h"
#include "tools/tqnode/commands/commands.h"
#include "tools/tqnode/base/dos_path.h"
#include "tools/tqnode/accounts/account_slowdown.h"
#include "tools/tqnode/accounts/password.h"
#include "tools/tqnode/base/log_text.h"
#include "tools/tqnode/commands/password_input.h"
#include "tools/tqnode/dropfiles/records.h"
#include "tools/tqnode/accounts/user_base.h"
#include "tools/tqnode/accounts/user_name.h"

namespace tqnode {
namespace {

constexpr const char* kBbsHelp = "the BBS directory (its users.db)";

// Tells by characters alone whether UserShow prints a value bare in JSON: an optional leading
// minus, then digits, dots, e, + and -. The order of the characters is not looked at, so
// 2024-01-31 passes as well; an empty value or a lone minus does not.
bool IsNumberColumn(const std::string& value) {
    if (value.empty()) return false;
    size_t i = value[0] == '-' ? 1 : 0;
    if (i == value.size()) return false;
    for (; i < value.size(); ++i)
        if ((value[i] < '0' || value[i] > '9') && value[i] != '.' && value[i] != 'e' && value[i] != '+' && value[i] != '-')
            return false;
    return true;
}

// A message from the user base, and the exit code it means: the database
// could not be used (1), or the request was refused (2).
int Report(const std::string& error) {
    std::fprintf(stderr, "tqnode: %s\n", error.c_str());
    // rfind from position 0 is a prefix test. The exit code hangs on the wording of the message:
    // an error that no longer starts with "user base" or "cannot open" would turn from
    // kExitFailure into kExitUsage.
    return error.rfind("user base", 0) == 0 || error.rfind("cannot open", 0) == 0 ? kExitFailure : kExitUsage;
}

}  // namespace

// Opens the user base and lends it to `body`, whose return value becomes the command's exit code.
// The base is a local here, so `body` must not keep a reference to it. It stands outside the
// unnamed namespaces because UserKey, in another source file, calls it too.
int WithUserBase(const std::string& bbs, const std::function<int(UserBase& base, std::string& error)>& body) {
    UserBase base;
    std::string error;
    if (!base.Open(AbsolutePath(bbs) + "/users.db", error)) return Report(error);
    return body(base, error);
}

namespace {

int RefuseGuest(const CommandLine& line, const std::string& name, const char* what) {
    return line.Refuse(std::string("the guest account \"") + name + "\" cannot be " + what +
                       " (callers without a name come in on it; it is made again when missing); "
                       "change its fields with tqnode user set");
}

// Compares the normalised form, not the text as typed. A name that does not normalise counts as
// not the guest, and the caller goes on to the user base with it.
bool IsGuest(const std::string& name) {
    std::string normalised, ignored;
    return NormaliseUserName(name, normalised, ignored) && CompareUserNames(normalised, kGuestName) == 0;
}

// The user's new password, asked for (or read from standard input) and
// hashed; none, with the exit code, when it is refused.
std::optional<std::string> NewPasswordHash(const std::string& name, int& exitCode) {
    std::string error;
    Secret password;
    std::optional<std::string> hash;
    // Each step runs only when the one before it worked, so the password is not asked for if the
    // library cannot start, and `error` belongs to the step that stopped.
    if (!PasswordsReady()) error = "libsodium cannot start";
    else if (ReadNewPassword(name, password, error) && !(hash = HashPassword(password)))
        error = "no memory for the password's hash";
    // `exitCode` is written only when there is no hash, so callers test the optional first and
    // return the code only if it is empty.
    if (!hash) exitCode = Report(error);
    return hash;
}

// The user's name as the user base keeps it (the case it was given in).
std::string StoredName(UserBase& base, const std::string& name) {
    // A failed lookup is not reported: the name falls back to the one typed, which is enough
    // because the result is used only in messages.
    std::string error;
    auto user = base.Find(name, error);
    const std::string* stored = user ? user->Find("userName") : nullptr;
    return stored ? *stored : name;
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// A password or the count of wrong ones named among the fields: the one is
// never given on the command line, the other only reset.
bool SpecialField(const std::string& assignment, const std::string& name, std::string& problem, bool& resetFailed) {
    // The return value says whether the field is special, not whether it is acceptable. True with
    // `problem` filled is a refusal; true with `problem` empty is a valid failedLogins=0, noted in
    // `resetFailed`. False leaves the assignment to the caller as an ordinary column.
    std::string field = assignment.substr(0, assignment.find('='));
    std::string lower;
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast to unsigned char.
    for (char c : field) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "password" || lower == "passwordhash" || lower == "hash") {
        problem = "a password is never given on the command line: tqnode user --bbs DIR passwd " + Quoted(name) +
                  " asks for it (or reads it from standard input)";
        return true;
    }
    if (lower == "failedlogins") {
        // Only the exact text 0 is taken, so failedLogins=00 is refused. Without an =, find gives
        // npos and adding 1 wraps to 0, so the whole word is compared and refused too.
        if (assignment.substr(assignment.find('=') + 1) != "0")
            problem = "failedLogins counts the wrong passwords typed since the last good login; it can only be reset, "
                      "with failedLogins=0";
        else
            resetFailed = true;
        return true;
    }
    return false;
}

constexpr const char* kPasswordHelp =
    "The password is typed twice at the terminal, without echo, or read from the first line of\n"
    "standard input when that is no terminal; never from the command line. 8 to 128 characters\n"
    "a caller's terminal can type (code page 437); kept only as an Argon2id hash.";

int UserAdd(const std::vector<std::string>& args) {
    std::string bbs, name;
    std::vector<std::string> assignments;
    CommandLine line("user add", std::string("Adds a user with the default settings, changed by the field=value given.\n") +
                                     kPasswordHelp);
    BbsOption(line, bbs, kBbsHelp);
    line.Argument("NAME", name, "1 to 30 characters, unique without regard to case").Required();
    line.Rest("field=value", assignments, "columns named like the drop file's fields, and dailySecs");
    if (auto exit = line.Parse(args)) return *exit;
    for (const std::string& a : assignments) {
        std::string problem;
        bool ignored = false;
        // An empty `problem` here means failedLogins=0, which is refused as well because the user
        // does not exist yet. `ignored` only receives the flag.
        if (SpecialField(a, name, problem, ignored))
            return line.Refuse(problem.empty() ? "a new user has no wrong passwords to reset" : problem);
    }
    return WithUserBase(bbs, [&](UserBase& base, std::string& error) {
        // What can be refused is refused before the password is asked for.
        if (!base.CanAdd(name, assignments, error)) return Report(error);
        int exitCode = 0;
        auto hash = NewPasswordHash(name, exitCode);
        if (!hash) return exitCode;
        // Add can still fail after CanAdd passed, since the user base may have changed while the
        // password was being typed.
        if (!base.Add(name, assignments, *hash, error)) return Report(error);
        std::printf("added the user %s, with a password\n", Quoted(StoredName(base, name)).c_str());
        return 0;
    });
}

int UserPasswd(const std::vector<std::string>& args) {
    std::string bbs, name;
    CommandLine line("user passwd", std::string("Gives a user a new password.\n") + kPasswordHelp);
    BbsOption(line, bbs, kBbsHelp);
    line.Argument("NAME", name, "the user, without regard to case").Required();
    if (auto exit = line.Parse(args)) return *exit;
    return WithUserBase(bbs, [&](UserBase& base, std::string& error) {
        // Asked before the prompt, so that nobody types a password for a name that cannot take
        // one.
        if (!base.CanHavePassword(name, error)) return Report(error);
        int exitCode = 0;
        auto hash = NewPasswordHash(name, exitCode);
        if (!hash) return exitCode;
        if (!base.SetPasswordHash(name, *hash, error)) return Report(error);
        std::printf("gave %s a new password\n", Quoted(StoredName(base, name)).c_str());
        return 0;
    });
}

int UserSet(const std::vector<std::string>& args) {
    std::string bbs, name;
    std::vector<std::string> assignments;
    CommandLine line("user set", "Changes columns of a user, all of them or none. failedLogins=0 resets the count\n"
                                 "of wrong passwords; a password is set with tqnode user passwd.");
    BbsOption(line, bbs, kBbsHelp);
    line.Argument("NAME", name, "the user, without regard to case").Required();
    line.Rest("field=value", assignments, "columns named like the drop file's fields, and dailySecs").Required();
    if (auto exit = line.Parse(args)) return *exit;
    std::vector<std::string> columns;
    bool resetFailed = false;
    for (const std::string& a : assignments) {
        std::string problem;
        // `resetFailed` is only ever turned on, so one failedLogins=0 anywhere in the list is
        // enough. All assignments are sorted before the user base is opened, and one bad special
        // field stops the command with nothing changed.
        if (!SpecialField(a, name, problem, resetFailed)) columns.push_back(a);
        else if (!problem.empty()) return line.Refuse(problem);
    }
    return WithUserBase(bbs, [&](UserBase& base, std::string& error) {
        auto user = base.Find(name, error);
        // An empty result has two meanings, told apart by `error`: with text the lookup failed,
        // without text there is no such user.
        if (!user) return Report(error.empty() ? "no user named " + Quoted(name) : error);
        // `columns` is empty when failedLogins=0 was the only assignment, and Set is then skipped.
        if (!columns.empty() && !base.Set(name, columns, error)) return Report(error);
        // Goes by the id found earlier rather than by name, because userName may be among the
        // columns just set.
        if (resetFailed && !base.ResetFailedLogins(user->id, error)) return Report(error);
        // What the user has now, for each field named.
        auto now = base.Find(name, error);
        std::string changed;
        for (const std::string& a : assignments) {
            std::string field = a.substr(0, a.find('='));
            const std::string* value = now ? now->Find(field) : nullptr;
            // Falls back to the text after the = when the value cannot be looked up. If userName
            // itself was changed, the second Find by the old name comes back empty, so setting
            // userName=Al on Bob prints changed "Bob": userName = Al.
            changed += (changed.empty() ? "" : ", ") + field + " = " + (value ? *value : a.substr(a.find('=') + 1));
        }
        std::printf("changed %s: %s\n", Quoted(now ? *now->Find("userName") : name).c_str(), changed.c_str());
        return 0;
    });
}

int UserShow(const std::vector<std::string>& args) {
    std::string bbs, name;
    bool json = false;
    CommandLine line("user show", "Shows every column of a user, whether a password is set (never the\n"
                                  "password), the wrong ones typed since the user last logged in, and the\n"
                                  "slow-down of logins to the user after many wrong ones in a row.");
    BbsOption(line, bbs, kBbsHelp);
    line.Argument("NAME", name, "the user, without regard to case").Required();
    line.Switch("--json", json, "one JSON object instead of name = value lines");
    if (auto exit = line.Parse(args)) return *exit;
    return WithUserBase(bbs, [&](UserBase& base, std::string& error) {
        auto user = base.Find(name, error);
        if (!user) return Report(error.empty() ? "no user named \"" + name + "\"" : error);
        auto password = base.PasswordStateOf(user->id, error);
        if (!password) return Report(error);
        // The clock is read once, so the row and the remaining wait are worked out for the same
        // moment.
        int64_t nowMs = WallClockMs();
        AccountRow row = CurrentRow(password->row, nowMs);
        long long slowDown = AccountSlowDown(row.failedInRow).count() / 1000;
        long long waitMs = AccountWait(row, nowMs).count();
        // Left empty when there is no current run of wrong passwords. The stored time is in
        // milliseconds, and time_t wants seconds.
        std::string lastFailed = row.failedInRow ? LocalTime(static_cast<time_t>(row.lastFailedAtMs / 1000), kLogTimeFormat) : "";
        if (json) {
            // The id opens the object without a comma; each later member brings its own leading
            // comma and newline, so a new member has to go after this one in the same form.
            std::string out = "{\n  \"id\": " + std::to_string(user->id);
            for (const UserValue& v : user->values) {
                const Field* f = FindField(RecordKind::DropFile, v.name);
                // A known drop file field is quoted by its declared kind. Other columns are judged
                // by their characters, with lastCallDay quoted by name because a value made of
                // digits and dashes would pass for a number.
                bool text = f ? f->kind == FieldKind::Text : !IsNumberColumn(v.value) || v.name == "lastCallDay";
                out += ",\n  \"" + v.name + "\": " + (text ? JsonQuote(v.value) : v.value);
            }
            out += ",\n  \"password\": " + std::string(password->set ? "true" : "false");
            out += ",\n  \"failedLogins\": " + std::to_string(password->failedLogins);
            out += ",\n  \"failedInRow\": " + std::to_string(row.failedInRow);
            out += ",\n  \"lastFailedLogin\": " + JsonQuote(lastFailed);
            out += ",\n  \"loginSlowDownSecs\": " + std::to_string(slowDown);
            std::fputs((out + "\n}\n").c_str(), stdout);
        } else {
            std::printf("id = %lld\n", static_cast<long long>(user->id));
            for (const UserValue& v : user->values) std::printf("%s = %s\n", v.name.c_str(), v.value.c_str());
            std::printf("password = %s\nfailedLogins = %d\n", password->set ? "set" : "none", password->failedLogins);
            std::printf("failedInRow = %d\nlastFailedLogin = %s\n", row.failedInRow, lastFailed.c_str());
            // `slowDown` is in whole seconds, so less than one second shows as none. The remaining
            // wait is rounded up: 1500 ms gives (1500 + 999) / 1000 = 2 s, and 1 ms still shows as
            // 1 s. The temporary string behind c_str() lives until printf returns.
            if (slowDown > 0)
                std::printf("loginSlowDown = each check waits %lld s after the last wrong password (%s now)\n", slowDown,
                            waitMs > 0 ? (std::to_string((waitMs + 999) / 1000) + " s to go").c_str() : "none to wait");
            else
                std::printf("loginSlowDown = none\n");
        }
        return 0;
    });
}

int UserList(const std::vector<std::string>& args) {
    std::string bbs;
    CommandLine line("user list", "Lists the users' names, oldest first.");
    BbsOption(line, bbs, kBbsHelp);
    if (auto exit = line.Parse(args)) return *exit;
    return WithUserBase(bbs, [&](UserBase& base, std::string& error) {
        for (const std::string& name : base.Names(error)) std::printf("%s\n", name.c_str());
        // Names reports failure through `error`, so it is looked at after the loop; an empty list
        // without an error is a success.
        return error.empty() ? 0 : Report(error);
    });
}

int UserDelete(const std::vector<std::string>& args) {
    std::string bbs, name;
    CommandLine line("user delete", "Removes a user from the user base. A call of theirs still running ends as it\n"
                                    "would, but stores nothing.");
    BbsOption(line, bbs, kBbsHelp);
    line.Argument("NAME", name, "the user, without regard to case").Required();
    if (auto exit = line.Parse(args)) return *exit;
    if (IsGuest(name)) return RefuseGuest(line, name, "deleted");
    return WithUserBase(bbs, [&](UserBase& base, std::string& error) {
        // Fetched before Remove, because afterwards there is no row left to take the stored
        // spelling from.
        std::string stored = StoredName(base, name);
        if (!base.Remove(name, error)) return Report(error);
        std::printf("deleted the user %s\n", Quoted(stored).c_str());
        return 0;
    });
}

int UserRename(const std::vector<std::string>& args) {
    std::string bbs, name, newName;
    CommandLine line("user rename", "Gives a user a new name; everything else of theirs stays.");
    BbsOption(line, bbs, kBbsHelp);
    line.Argument("NAME", name, "the user, without regard to case").Required();
    line.Argument("NEW-NAME", newName, "1 to 30 characters, not another user's").Required();
    if (auto exit = line.Parse(args)) return *exit;
    if (IsGuest(name)) return RefuseGuest(line, name, "renamed");
    return WithUserBase(bbs, [&](UserBase& base, std::string& error) {
        std::string before = StoredName(base, name);
        // A rename is an ordinary Set of the userName column. The old spelling is read before it
        // and the new one after it, looked up under the new name.
        if (!base.Set(name, {"userName=" + newName}, error)) return Report(error);
        std::printf("renamed the user %s to %s\n", Quoted(before).c_str(), Quoted(StoredName(base, newName)).c_str());
        return 0;
    });
}

// The one place where a verb is tied to its function: CommandUser finds and runs verbs from this
// table, and the help text lists them from it. Each function gets the arguments without the verb.
const Subcommand kVerbs[] = {
    {"add", "add a user (asks for the password)", UserAdd},
    {"passwd", "give a user a new password", UserPasswd},
    {"set", "change a user's columns", UserSet},
    {"show", "show a user", UserShow},
    {"list", "list the users' names", UserList},
    {"delete", "remove a user", UserDelete},
    {"rename", "give a user a new name", UserRename},
    {"key", "the public keys a user may log in with over SSH", UserKey},
};

void PrintUserOverview(FILE* to) {
    std::fputs("usage: tqnode user --bbs DIR VERB [arguments and options]\n\n"
               "The user base of a BBS (DIR/users.db).\n\nverbs:\n",
               to);
    ListSubcommands(to, kVerbs, std::size(kVerbs));
    std::fputs("\n`tqnode user VERB --help` lists a verb's arguments and options.\n", to);
}

}  // namespace

int CommandUser(const std::vector<std::string>& args) {
    // The verb is the first argument that is no option and no --bbs value.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Steps over the directory so that it is not taken for the verb. --bbs is the only option
        // whose separate value is skipped here; other words starting with a dash are passed over
        // singly, which also covers --bbs=DIR.
        if (a == "--bbs") {
            ++i;
            continue;
        }
        // Only a help option before the verb ends up here. One after the verb is handed on, so the
        // verb's own help answers it.
        if (a == "--help" || a == "-h") break;
        if (!a.empty() && a[0] == '-') continue;
        // Everything but the verb is passed on in its order, so --bbs may stand before or after
        // it: --bbs /bbs add Bob runs UserAdd with --bbs /bbs Bob.
        std::vector<std::string> rest(args.begin(), args.begin() + static_cast<long>(i));
        rest.insert(rest.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        if (const Subcommand* v = FindSubcommand(a, kVerbs, std::size(kVerbs))) return v->run(rest);
        std::fprintf(stderr, "tqnode user: there is no verb \"%s\"\n\n", a.c_str());
        PrintUserOverview(stderr);
        return kExitUsage;
    }
    bool help = false;
    // The whole list is searched again because the loop above may have skipped a help option as
    // the value of --bbs: `--bbs --help` prints the overview and returns 0. Help asked for goes to
    // stdout, a missing verb to stderr with kExitUsage.
    for (const std::string& a : args) help = help || a == "--help" || a == "-h";
    if (!help) std::fputs("tqnode user: the verb is missing\n\n", stderr);
    PrintUserOverview(help ? stdout : stderr);
    return help ? 0 : kExitUsage;
}

}  // namespace tqnode
