// tqnode user --bbs DIR add NAME [field=value ...]
// tqnode user --bbs DIR set NAME field=value ...
// tqnode user --bbs DIR show NAME [--json]
// tqnode user --bbs DIR list
#include <cstdio>

#include "tools/tqnode/commands.h"
#include "tools/tqnode/dos_path.h"
#include "tools/tqnode/records.h"
#include "tools/tqnode/user_base.h"

namespace tqnode {
namespace {

void PrintUserUsage() {
    std::fputs(
        "usage: tqnode user --bbs DIR add NAME [field=value ...]\n"
        "       tqnode user --bbs DIR set NAME field=value ...\n"
        "       tqnode user --bbs DIR show NAME [--json]\n"
        "       tqnode user --bbs DIR list\n",
        stderr);
}

// Goes by the characters alone: "-12" and "1.5e+3" pass, while "", a lone "-" and words do not.
bool IsNumberColumn(const std::string& value) {
    if (value.empty()) return false;
    size_t i = value[0] == '-' ? 1 : 0;
    if (i == value.size()) return false;
    for (; i < value.size(); ++i)
        if ((value[i] < '0' || value[i] > '9') && value[i] != '.' && value[i] != 'e' && value[i] != '+' && value[i] != '-')
            return false;
    return true;
}

}  // namespace

int CommandUser(const std::vector<std::string>& args) {
    std::string bbs;
    std::vector<std::string> rest;
    bool json = false;
    // Options may stand anywhere; what remains is the action, the name and the assignments, in
    // that order. A --bbs with nothing after it falls through to the rest, and a repeated one
    // overrides the earlier.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--bbs" && i + 1 < args.size()) bbs = args[++i];
        else if (args[i] == "--json") json = true;
        else rest.push_back(args[i]);
    }
    if (bbs.empty() || rest.empty()) {
        PrintUserUsage();
        return kExitUsage;
    }
    UserBase base;
    std::string error;
    if (!base.Open(AbsolutePath(bbs) + "/users.db", error)) {
        std::fprintf(stderr, "tqnode: %s\n", error.c_str());
        return kExitFailure;
    }
    const std::string& action = rest[0];
    if (action == "list" && rest.size() == 1) {
        for (const std::string& name : base.Names(error)) std::printf("%s\n", name.c_str());
        // Looked at after the loop, since Names reports failure through error; the exit code then
        // tells a failed listing from an empty one.
        if (!error.empty()) {
            std::fprintf(stderr, "tqnode: %s\n", error.c_str());
            return kExitFailure;
        }
        return 0;
    }
    // An add may come without assignments, a set needs at least one.
    if (rest.size() < 2 || (action == "set" && rest.size() < 3)) {
        PrintUserUsage();
        return kExitUsage;
    }
    const std::string& name = rest[1];
    std::vector<std::string> assignments(rest.begin() + 2, rest.end());
    if (action == "add" || action == "set") {
        bool ok = action == "add" ? base.Add(name, assignments, error) : base.Set(name, assignments, error);
        if (!ok) {
            std::fprintf(stderr, "tqnode: %s\n", error.c_str());
            // The exit code hangs on the message's wording: text starting with "user base" is a
            // failure, anything else counts as wrong arguments. Rewording those messages in
            // UserBase changes what scripts see.
            return error.rfind("user base", 0) == 0 ? kExitFailure : kExitUsage;
        }
        return 0;
    }
    if (action == "show" && rest.size() == 2) {
        auto user = base.Find(name, error);
        if (!user) {
            // No user with an empty error means the name is unknown, otherwise the lookup failed.
            // The joined text is a temporary that lives until fprintf returns, so its c_str()
            // holds.
            std::fprintf(stderr, "tqnode: %s\n", error.empty() ? ("no user named \"" + name + "\"").c_str() : error.c_str());
            return error.empty() ? kExitUsage : kExitFailure;
        }
        if (json) {
            std::string out = "{\n  \"id\": " + std::to_string(user->id);
            for (const UserValue& v : user->values) {
                const Field* f = FindField(RecordKind::DropFile, v.name);
                // A known field goes by its declared kind, other columns by their look.
                // lastCallDay is forced to text because a value like 1994-05-01, all digits and
                // hyphens, would pass as a number and break the JSON unquoted.
                bool text = f ? f->kind == FieldKind::Text : !IsNumberColumn(v.value) || v.name == "lastCallDay";
                out += ",\n  \"" + v.name + "\": " + (text ? JsonQuote(v.value) : v.value);
            }
            std::fputs((out + "\n}\n").c_str(), stdout);
        } else {
            std::printf("id = %lld\n", static_cast<long long>(user->id));
            for (const UserValue& v : user->values) std::printf("%s = %s\n", v.name.c_str(), v.value.c_str());
        }
        return 0;
    }
    // Reached by an unknown action given a name, and by list or show with extra arguments.
    PrintUserUsage();
    return kExitUsage;
}

}  // namespace tqnode
