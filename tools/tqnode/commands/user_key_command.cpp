// tqnode user --bbs DIR key add|list|remove NAME ...: the public keys a user
// may log in with over SSH (tqnode serve --ssh).
#include <cstdio>
#include <string>
#include <vector>

#include "tools/tqnode/accounts/ssh_keys.h"
#include "tools/tqnode/accounts/user_base.h"
#include "tools/tqnode/base/exit_codes.h"
#include "tools/tqnode/base/files.h"
#include "tools/tqnode/commands/bbs_directory.h"
#include "tools/tqnode/commands/command_line.h"
#include "tools/tqnode/commands/commands.h"

namespace tqnode {

// One command line serves all three actions, so what each needs is checked by hand after Parse.
// For add, the key is read and parsed before the user base is opened, so a bad key file is refused
// without touching it. Refusals go through line.Refuse, while failures to read or to use the user
// base return kExitFailure.
int UserKey(const std::vector<std::string>& args) {
    std::string bbs, action, name, what;
    CommandLine line("user key",
                     "The public keys a user may log in with over SSH (serve --ssh):\n"
                     "  key add NAME FILE     adds the key in FILE (an OpenSSH public key, such as ~/.ssh/id_ed25519.pub;\n"
                     "                        - reads it from standard input)\n"
                     "  key list NAME         lists the user's keys: number, type, fingerprint, comment, when added\n"
                     "  key remove NAME KEY   removes a key, named by its number or its fingerprint (SHA256:...)");
    BbsOption(line, bbs, "the BBS directory (its users.db)");
    line.Argument("add|list|remove", action, "what to do").Required();
    line.Argument("NAME", name, "the user, without regard to case").Required();
    // Not marked Required, because list takes no third argument; add and remove are checked for it
    // below.
    line.Argument("FILE|KEY", what, "add: the public key's file; remove: the key's number or fingerprint");
    if (auto exit = line.Parse(args)) return *exit;
    if (action != "add" && action != "list" && action != "remove")
        return line.Refuse("the first argument is add, list or remove, not \"" + action + "\"");
    if (action != "list" && what.empty()) return line.Refuse(action == "add" ? "FILE is missing" : "KEY is missing");
    SshPublicKey key;
    if (action == "add") {
        std::string text, problem;
        if (what == "-") {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) text.append(buffer, n);
        } else if (!ReadWholeFile(what, text)) {
            std::fprintf(stderr, "tqnode: cannot read %s\n", what.c_str());
            return kExitFailure;
        }
        // The lambda below captures `key` by reference, which holds because WithUserBase runs it
        // before returning.
        if (!ParseSshPublicKey(text, key, problem)) return line.Refuse(what + ": " + problem);
    }
    return WithUserBase(bbs, [&](UserBase& base, std::string& error) {
        SshKeys keys(base);
        // Comes before the first use of the keys, and a failure ends the command for list as well
        // as for add and remove.
        if (!keys.Prepare(error)) {
            std::fprintf(stderr, "tqnode: %s\n", error.c_str());
            return kExitFailure;
        }
        std::optional<Account> account = base.FindAccount(name, error);
        // `error` is tested before `account`, so a failed lookup is not reported as an unknown
        // user.
        if (!error.empty()) {
            std::fprintf(stderr, "tqnode: %s\n", error.c_str());
            return kExitFailure;
        }
        if (!account) return line.Refuse("no user named \"" + name + "\"");
        if (account->guest) return line.Refuse("the guest logs in without a key (serve --ssh-prompt-user)");
        if (action == "add") {
            if (!keys.Add(account->id, key, error)) return line.Refuse(error);
            std::printf("added for %s: %s %s%s%s\n", account->name.c_str(), key.type.c_str(), key.fingerprint.c_str(),
                        key.comment.empty() ? "" : " ", key.comment.c_str());
            return 0;
        }
        // The account id goes along with the number or fingerprint, so the request names both the
        // user and the key.
        if (action == "remove") return keys.Remove(account->id, what, error) ? 0 : line.Refuse(error);
        // A key without a comment prints - in that place, so the columns after it do not shift.
        for (const SshPublicKey& k : keys.List(account->id, error))
            std::printf("%lld %s %s %s %s\n", static_cast<long long>(k.id), k.type.c_str(), k.fingerprint.c_str(),
                        k.comment.empty() ? "-" : k.comment.c_str(), k.added.c_str());
        // Keys are printed before this test, so the exit code, not the output, tells whether the
        // list is complete.
        if (!error.empty()) {
            std::fprintf(stderr, "tqnode: %s\n", error.c_str());
            return kExitFailure;
        }
        return 0;
    });
}

}  // namespace tqnode
