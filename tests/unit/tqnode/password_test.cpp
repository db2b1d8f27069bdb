// Passwords: the rules for a new one, the hash libsodium makes and checks,
// and the workers that do it away from the server's loop.
#include "tools/tqnode/accounts/password.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <string>

#include "tools/tqnode/accounts/password_workers.h"

namespace tqnode {
namespace {

// Follows a password through its handling: a candidate in a Secret is judged by
// NewPasswordProblem, hashed, checked against the hash, and at last both kinds of work are handed
// to workers that answer through a descriptor. An empty problem means the password is taken;
// otherwise the table gives a part of the message. Length counts characters, not bytes, with 8 and
// 128 both allowed. The tests that hash first require PasswordsReady to succeed.
TEST(NewPasswordProblem, TheRules) {
    struct Case {
        const char* password;
        const char* problem;  // a part of it; empty: taken
    } cases[] = {
        {"eight ch", ""},
        {"seven c", "8 to 128 characters"},
        {"", "8 to 128 characters"},
        {"\xc3\xa9t\xc3\xa9 \xc3\xa0 Oslo", ""},  // 11 characters in 14 bytes
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "8 to 128 characters"},  // 8 bytes, 4 characters
        {"tab\there ok", "control characters"},
        {"euro \xe2\x82\xac sign", "code page 437"},
        {"\xff\xfe not UTF-8", "code page 437"},
    };
    for (const Case& c : cases) {
        std::string problem = NewPasswordProblem(Secret(c.password));
        if (*c.problem) {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.password << ": " << problem;
        }
        else EXPECT_EQ(problem, "") << c.password;
    }
    EXPECT_EQ(NewPasswordProblem(Secret(std::string(128, 'x'))), "");
    EXPECT_NE(NewPasswordProblem(Secret(std::string(129, 'x'))), "");
    EXPECT_NE(NewPasswordProblem(Secret(std::string(1000, 'x'))), "") << "cut at the room, still too long";
}

TEST(Secret, ComparesAndWipes) {
    Secret a("same text"), b("same text"), c("same texT");
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    // The move must leave its source empty, so that the text does not stay behind in a second
    // object.
    Secret moved = std::move(a);
    EXPECT_EQ(moved.Text(), "same text");
    EXPECT_TRUE(a.Empty());
    moved.PopBack();
    EXPECT_EQ(moved.Text(), "same tex");
    // Byte 82 hex is é in code page 437, which UTF-8 writes as the two bytes C3 A9, so three bytes
    // become five.
    EXPECT_EQ(PasswordFromCp437(Secret("\x82t\x82")).Text(), "\xc3\xa9t\xc3\xa9");
}

TEST(PasswordHash, ArgonTwoIdWithItsCostAndASaltOfItsOwn) {
    ASSERT_TRUE(PasswordsReady());
    Secret password("correct horse");
    auto first = HashPassword(password), second = HashPassword(password);
    ASSERT_TRUE(first && second);
    // The stored text carries its own cost: 65536 KiB of memory, two passes and one lane. Another
    // cost for new hashes changes this prefix and fails the test.
    EXPECT_EQ(first->rfind("$argon2id$v=19$m=65536,t=2,p=1$", 0), 0u) << *first;
    EXPECT_NE(*first, *second) << "each hash has a salt of its own";
    EXPECT_TRUE(VerifyPassword(*first, password));
    EXPECT_FALSE(VerifyPassword(*first, Secret("correct horsE")));
    EXPECT_FALSE(VerifyPassword("", password));
    EXPECT_FALSE(VerifyPassword("$argon2id$v=19$m=65536,t=2,p=1$garbage", password));
}

TEST(PasswordWorkers, AnswerThroughTheirDescriptor) {
    ASSERT_TRUE(PasswordsReady());
    PasswordWorkers workers;
    std::string error;
    ASSERT_TRUE(workers.Start(2, error)) << error;
    auto hash = HashPassword(Secret("correct horse"));
    ASSERT_TRUE(hash);
    struct Job {
        uint64_t ticket;
        PasswordWorkers::Job::Kind kind;
        std::optional<std::string> stored;
        const char* password;
        bool ok;
    } jobs[] = {
        {1, PasswordWorkers::Job::Kind::Verify, *hash, "correct horse", true},
        {2, PasswordWorkers::Job::Kind::Verify, *hash, "wrong horse", false},
        {3, PasswordWorkers::Job::Kind::Verify, std::nullopt, "correct horse", false},  // no account
        {4, PasswordWorkers::Job::Kind::Hash, std::nullopt, "new password", true},
    };
    for (const Job& j : jobs) {
        PasswordWorkers::Job job;
        job.ticket = j.ticket;
        job.kind = j.kind;
        job.storedHash = j.stored;
        job.password = Secret(j.password);
        workers.Submit(std::move(job));
    }
    std::vector<PasswordWorkers::Result> results;
    // Answers may come in several batches, so the loop polls until all four are in; the 30 seconds
    // apply to each wait, not to the whole run.
    while (results.size() < 4) {
        pollfd fd{workers.Fd(), POLLIN, 0};
        ASSERT_EQ(poll(&fd, 1, 30000), 1) << "no answer in 30 s";
        for (auto& r : workers.TakeResults()) results.push_back(std::move(r));
    }
    EXPECT_EQ(workers.Busy(), 0u);
    for (const Job& j : jobs) {
        SCOPED_TRACE(j.ticket);
        // Two workers may finish in any order, so an answer is matched to its job by ticket, not
        // by position.
        auto r = std::find_if(results.begin(), results.end(), [&](const auto& r) { return r.ticket == j.ticket; });
        ASSERT_NE(r, results.end());
        EXPECT_EQ(r->ok, j.ok);
        // A fresh salt makes the new hash unpredictable, so it is checked by verifying the
        // password against it.
        if (j.kind == PasswordWorkers::Job::Kind::Hash) {
            EXPECT_TRUE(VerifyPassword(r->hash, Secret(j.password)));
        }
    }
}

}  // namespace
}  // namespace tqnode
