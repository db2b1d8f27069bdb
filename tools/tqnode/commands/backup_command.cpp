// tqnode backup and restore: the user base copied while the BBS runs, and
// put back while it does not.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/tqnode/accounts/user_base_backup.h"
#include "tools/tqnode/base/dos_path.h"
#include "tools/tqnode/commands/bbs_directory.h"
#include "tools/tqnode/commands/command_line.h"
#include "tools/tqnode/commands/commands.h"
#include "tools/tqnode/nodes/node_lock.h"

namespace tqnode {
namespace {

// Words the count for messages: "1 user", but "0 users" and "2 users".
std::string Users(long long count) { return std::to_string(count) + (count == 1 ? " user" : " users"); }

}  // namespace

// Parses the line, then leaves the copying to BackUpUserBase, which fills `facts` for the closing
// message. DIR is made absolute, while FILE is passed on as typed.
int CommandBackup(const std::vector<std::string>& args) {
    std::string bbs, file;
    bool force = false;
    CommandLine line("backup",
                     "Copies the BBS's user base (DIR/users.db: users, password hashes, failed logins) to FILE,\n"
                     "consistent as of one moment, while tqnode serve and the sysop's commands go on using it\n"
                     "(SQLite's online backup). FILE is made readable by its owner alone. The rest of a BBS is\n"
                     "plain files: see the documentation on what to keep.");
    BbsOption(line, bbs, "the BBS directory");
    line.Argument("FILE", file, "the copy to write (a new file)").Required();
    line.Switch("--force", force, "write over FILE when it is there");
    // A value here ends the command, be it 0 after --help or the code of a refusal. Without one,
    // `bbs` has passed NotABbs and `file` is not empty.
    if (auto exit = line.Parse(args)) return *exit;
    UserBaseFacts facts;
    std::string error;
    if (!BackUpUserBase(AbsolutePath(bbs) + "/users.db", file, force, facts, error)) {
        std::fprintf(stderr, "tqnode backup: %s\n", error.c_str());
        return kExitFailure;
    }
    std::printf("backed up %s (%lld bytes) from %s/users.db to %s\n", Users(facts.users).c_str(), facts.bytes,
                AbsolutePath(bbs).c_str(), file.c_str());
    return 0;
}

// The order protects the user base: check the copy, claim the server's lock, keep the present base
// aside, and only then write. Each step that fails returns at once, so until RestoreUserBase is
// called the base in use has not been written to.
int CommandRestore(const std::vector<std::string>& args) {
    std::string bbs, file;
    CommandLine line("restore",
                     "Puts a copy made by tqnode backup back as the BBS's user base. Refused while a tqnode serve\n"
                     "runs on DIR (stop it first); no server can start on DIR while it restores. The user base\n"
                     "it replaces is kept as DIR/users.db.before-restore.");
    BbsOption(line, bbs, "the BBS directory");
    line.Argument("FILE", file, "the copy to restore").Required();
    if (auto exit = line.Parse(args)) return *exit;
    const std::string dir = AbsolutePath(bbs);
    const std::string base = dir + "/users.db";
    UserBaseFacts facts;
    std::string error;
    // The copy is looked at before anything is touched.
    if (!CheckUserBaseCopy(file, facts, error)) {
        std::fprintf(stderr, "tqnode restore: %s; the user base stays as it is\n", error.c_str());
        return kExitFailure;
    }
    // Holding the server's lock keeps a server from starting meanwhile.
    LockFile serverLock;
    switch (serverLock.TryClaim(ServerLockPath(dir), error)) {
    case LockFile::Claim::Claimed:
        break;
    case LockFile::Claim::Held: {
        LockStatus status;
        std::string ignored;
        // Asked only to make the message more helpful: when no pid is found, the refusal is the
        // same without it.
        ProbeLock(ServerLockPath(dir), status, ignored);
        const std::string* pid = status.Find("pid");
        std::fprintf(stderr,
                     "tqnode restore: tqnode serve%s is serving %s: stop it first (systemctl stop tqnode-serve, "
                     "or SIGTERM), then restore; the user base stays as it is\n",
                     pid ? (" (pid " + *pid + ")").c_str() : "", dir.c_str());
        return kExitFailure;
    }
    case LockFile::Claim::Failed:
        std::fprintf(stderr, "tqnode restore: %s\n", error.c_str());
        return kExitFailure;
    }
    // Gives the lock the same "pid" entry that the Held case looks for. The lock is already
    // claimed, so the restore goes on whatever becomes of this description.
    serverLock.Describe({{"pid", std::to_string(getpid())}, {"program", "tqnode restore"}}, error);
    UserBaseFacts replaced;
    const std::string kept = base + ".before-restore";
    // Noted before the restore, because afterwards users.db exists either way. A BBS without a
    // user base has nothing to keep, and the messages then name no kept copy.
    bool hadBase = access(base.c_str(), F_OK) == 0;
    // The `true` writes over an earlier .before-restore, so only the base replaced last is kept:
    // after restoring A and then B, the kept file holds what was in use after A. Failing here must
    // stop the command, as the next step replaces the only other copy.
    if (hadBase && !BackUpUserBase(base, kept, true, replaced, error)) {
        std::fprintf(stderr, "tqnode restore: the user base in use cannot be kept aside (%s); nothing restored\n",
                     error.c_str());
        return kExitFailure;
    }
    // serverLock stays in scope until the function returns, so the claim covers the whole of the
    // replacement.
    if (!RestoreUserBase(file, base, facts, error)) {
        std::fprintf(stderr, "tqnode restore: %s%s\n", error.c_str(),
                     hadBase ? ("; the user base before it is " + kept).c_str() : "");
        return kExitFailure;
    }
    std::printf("restored %s from %s into %s", Users(facts.users).c_str(), file.c_str(), base.c_str());
    if (hadBase) std::printf(" (the %s it replaced: %s)", Users(replaced.users).c_str(), kept.c_str());
    std::printf("\n");
    return 0;
}

}  // namespace tqnode
