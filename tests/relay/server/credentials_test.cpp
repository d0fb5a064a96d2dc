/*
 * Checks how a link's credentials are read from its subprotocol headers and how stored passwords
 * are made, parsed and matched. Header values go through SplitSubprotocols into a flat list, from
 * which OfferedCredentials picks a user and password. On the stored side, HashPassword makes the
 * entries, Credentials::Parse or Load reads them, and Check compares a user and password with
 * them. Entries are hashed while the tests run, since a random salt rules out fixed expected
 * values.
 */
#include "relay/server/credentials.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace oxa::relay::server {
namespace {

TEST(Credentials, SubprotocolHeadersSplitIntoOfferedCredentials) {
    using V = std::vector<std::string>;
    // Values from several headers join one list in order, with the blanks around each comma
    // trimmed.
    EXPECT_EQ(SplitSubprotocols({"link, alice ,s3cret", "x"}), (V{"link", "alice", "s3cret", "x"}));
    EXPECT_EQ(SplitSubprotocols({" ,, "}), V{});

    // What follows an exact, lower-case "link" decides: one item is a password with an empty user,
    // two are user and password, and further items are ignored. Without "link" there is no offer
    // at all, which differs from an offer with both fields empty.
    struct Case {
        V offered;
        std::optional<Offered> want;
    } cases[] = {
        {{"link"}, Offered{}},
        {{"link", "pw"}, Offered{"", "pw"}},
        {{"link", "alice", "pw"}, Offered{"alice", "pw"}},
        {{"x", "link", "alice", "pw", "more"}, Offered{"alice", "pw"}},
        {{"oxa-vpn", "peer"}, std::nullopt},
        {{"LINK", "alice", "pw"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto &c : cases) {
        auto got = OfferedCredentials(c.offered);
        // This has to stop the test on a mismatch, because c.want is dereferenced below whenever
        // got has a value.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << ::testing::PrintToString(c.offered);
        if (got) {
            EXPECT_EQ(got->user, c.want->user);
            EXPECT_EQ(got->password, c.want->password);
        }
    }
}

// Few rounds: the tests check the derivation, not its cost.
constexpr unsigned kRounds = 1000;

TEST(Credentials, FileEntriesHoldStoredPasswordsThatMatchOnlyWhole) {
    const std::string alice = HashPassword("s3cret", kRounds);
    EXPECT_EQ(alice.rfind("pbkdf2-sha256$1000$", 0), 0u) << alice;
    EXPECT_EQ(alice.find("s3cret"), std::string::npos);
    EXPECT_NE(HashPassword("s3cret", kRounds), alice); // a fresh salt each time
    // The text mixes both line endings with a comment and a blank line, neither of which counts as
    // an entry. The last entry has an empty user, the form that matches a link offering only a
    // password.
    auto c = Credentials::Parse("# relay users\r\n"
                                "alice:" +
                                alice +
                                "\n"
                                "\n"
                                "bob:" +
                                HashPassword("pa:ss:word", kRounds) +
                                "\r\n"
                                ":" +
                                HashPassword("solo", kRounds) + "\n");
    ASSERT_TRUE(c.ok()) << c.err().Text();
    EXPECT_EQ(c->Size(), 3u);
    struct Case {
        const char *user, *password;
        bool ok;
    } cases[] = {
        {"alice", "s3cret", true}, {"bob", "pa:ss:word", true}, {"", "solo", true},
        {"alice", "s3cre", false}, {"alice", "s3cret ", false}, {"alice", "", false},
        {"bob", "s3cret", false},  {"Alice", "s3cret", false},  {"alice", "solo", false},
        {"", "s3cret", false},     {"solo", "", false},
    };
    for (const auto &k : cases)
        EXPECT_EQ(c->Check(k.user, k.password), k.ok) << k.user << " / " << k.password;
}

TEST(Credentials, BadFilesAreRefusedWithoutShowingTheirLines) {
    const std::string stored = HashPassword("p", kRounds);
    // The message gives the line number but not the line, which may hold a password in the clear.
    const std::string notStored =
        "credentials line 1: the password is not stored as pbkdf2-sha256$ROUNDS$SALT$HASH "
        "(oxa-relay --hash-password makes it)";
    // The part after the last '$' is a real hash, so most bad lines below can carry a well-formed
    // one and go wrong in another field.
    const std::string hash = stored.substr(stored.rfind('$') + 1);
    struct Case {
        std::string text, err;
    } cases[] = {
        {"alice\n", "credentials line 1: want user:pbkdf2-sha256$..."},
        {"alice:hunter2\n", notStored}, // a password in the clear
        {"alice:\n", notStored},
        {"alice:pbkdf2-sha256$0$00$" + hash + "\n", notStored},
        {"alice:pbkdf2-sha256$10000001$00$" + hash + "\n", notStored},
        {"alice:pbkdf2-sha256$1000$zz$" + hash + "\n", notStored},
        {"alice:pbkdf2-sha256$1000$00$" + hash.substr(2) + "\n", notStored},
        {"alice:pbkdf2-sha1$1000$00$" + hash + "\n", notStored},
        {"# only a comment\n\n", "credentials: no entries"},
        {"", "credentials: no entries"},
    };
    for (const auto &c : cases) {
        auto r = Credentials::Parse(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.err().Text(), c.err);
    }
    std::string many;
    // The loop includes its bound, which makes one entry more than kMaxCredentials. They share one
    // stored password, so it is hashed only once.
    for (std::size_t i = 0; i <= kMaxCredentials; ++i)
        many += "u" + std::to_string(i) + ":" + stored + "\n";
    EXPECT_FALSE(Credentials::Parse(many).ok());

    // The process id keeps test runs going on at the same time from sharing the file.
    const std::string path = "/tmp/relay_credentials_" + std::to_string(::getpid());
    // The temporary stream closes at the end of this statement, so the entry is on disk before
    // Load reads it.
    std::ofstream(path) << "carol:" << HashPassword("hunter2", kRounds) << "\n";
    auto loaded = Credentials::Load(path);
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded->Check("carol", "hunter2"));
    // Opening the file again empties it first, leaving a single comment line one byte over
    // kMaxCredentialsFile.
    std::ofstream(path) << std::string(kMaxCredentialsFile + 1, '#');
    EXPECT_FALSE(Credentials::Load(path).ok());
    std::remove(path.c_str());
    EXPECT_FALSE(Credentials::Load(path).ok());
}

} // namespace
} // namespace oxa::relay::server
