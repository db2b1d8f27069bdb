// The public keys a sysop gives a user: read from an OpenSSH public key
// file, kept in the user base, matched at login, gone with the user.
#include "tools/tqnode/accounts/ssh_keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tqnode {
namespace {

// An Ed25519 key of no one's (made for this test with ssh-keygen).
constexpr const char* kBlob = "AAAAC3NzaC1lZDI1NTE5AAAAIMaTJKoeRHxhzRtOWiC+McjuTmdnNato0M70RCEz9bEb";

TEST(SshPublicKey, AFileLineOrWhyNot) {
    SshPublicKey key;
    std::string problem;
    ASSERT_TRUE(ParseSshPublicKey(std::string("ssh-ed25519 ") + kBlob + " ada@home\n", key, problem)) << problem;
    EXPECT_EQ(key.type, "ssh-ed25519");
    EXPECT_EQ(key.base64, kBlob);
    EXPECT_EQ(key.comment, "ada@home");
    EXPECT_EQ(key.fingerprint.rfind("SHA256:", 0), 0u) << key.fingerprint;
    struct Case {
        std::string line;
        const char* said;
    } refused[] = {
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n", "private key"},
        {"ssh-ed25519 AAAAnotakey ada@home", "not a ssh-ed25519 public key"},
        {"ssh-rsa " + std::string(kBlob), "not a ssh-rsa public key"},  // the blob says ed25519
        {std::string("command=\"x\" ssh-ed25519 ") + kBlob, "public key's type"},
        {"", "public key's type"},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(ParseSshPublicKey(c.line, key, problem)) << c.line;
        EXPECT_NE(problem.find(c.said), std::string::npos) << problem;
    }
}

TEST(SshKeys, KeptMatchedAndGoneWithTheUser) {
    char dir[] = "/tmp/tqkeys-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string error;
    {
        UserBase base;
        ASSERT_TRUE(base.Open(std::string(dir) + "/users.db", error)) << error;
        SshKeys keys(base);
        ASSERT_TRUE(keys.Prepare(error)) << error;
        ASSERT_TRUE(base.Add("Ada", {}, "$argon2id$x", error)) << error;
        ASSERT_TRUE(base.Add("Erik", {}, "$argon2id$y", error)) << error;
        int64_t ada = base.FindAccount("ada", error)->id, erik = base.FindAccount("erik", error)->id;
        SshPublicKey key;
        std::string problem;
        ASSERT_TRUE(ParseSshPublicKey(std::string("ssh-ed25519 ") + kBlob, key, problem));
        ASSERT_TRUE(keys.Add(ada, key, error)) << error;
        EXPECT_FALSE(keys.Add(ada, key, error));
        EXPECT_EQ(error, "the user has that key already");
        error.clear();
        EXPECT_TRUE(keys.Has(ada, "ssh-ed25519", kBlob, error));
        EXPECT_FALSE(keys.Has(erik, "ssh-ed25519", kBlob, error)) << "one user's key is not another's";
        EXPECT_FALSE(keys.Has(ada, "ssh-rsa", kBlob, error));
        auto listed = keys.List(ada, error);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].fingerprint, key.fingerprint);
        EXPECT_FALSE(keys.Remove(ada, "SHA256:nosuch", error));
        error.clear();
        EXPECT_TRUE(keys.Remove(ada, listed[0].fingerprint, error)) << error;
        EXPECT_FALSE(keys.Has(ada, "ssh-ed25519", kBlob, error));
        ASSERT_TRUE(keys.Add(erik, key, error)) << error;
        ASSERT_TRUE(base.Remove("Erik", error)) << error;
        ASSERT_TRUE(base.Add("Erik", {}, "$argon2id$y", error)) << error;
        EXPECT_FALSE(keys.Has(base.FindAccount("erik", error)->id, "ssh-ed25519", kBlob, error))
            << "a new user of the name gets none of the old one's keys";
        EXPECT_TRUE(keys.List(erik, error).empty());
        EXPECT_TRUE(error.empty()) << error;
    }
    std::string rm = std::string("rm -rf ") + dir;
    ASSERT_EQ(std::system(rm.c_str()), 0);
}

}  // namespace
}  // namespace tqnode
