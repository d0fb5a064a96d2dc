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
    EXPECT_EQ(SplitSubprotocols({"link, alice ,s3cret", "x"}), (V{"link", "alice", "s3cret", "x"}));
    EXPECT_EQ(SplitSubprotocols({" ,, "}), V{});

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
        ASSERT_EQ(got.has_value(), c.want.has_value()) << ::testing::PrintToString(c.offered);
        if (got) {
            EXPECT_EQ(got->user, c.want->user);
            EXPECT_EQ(got->password, c.want->password);
        }
    }
}

TEST(Credentials, FileEntriesMatchOnlyWhole) {
    auto c = Credentials::Parse("# relay users\r\n"
                                "alice:s3cret\n"
                                "\n"
                                "bob:pa:ss:word\r\n"
                                ":solo\n");
    ASSERT_TRUE(c.ok()) << c.err().Text();
    EXPECT_EQ(c->Size(), 3u);
    struct Case {
        const char *user, *password;
        bool ok;
    } cases[] = {
        {"alice", "s3cret", true},
        {"bob", "pa:ss:word", true},
        {"", "solo", true},
        {"alice", "s3cre", false},
        {"alice", "s3cret ", false},
        {"alice", "", false},
        {"bob", "s3cret", false},
        {"Alice", "s3cret", false},
        {"alice", "solo", false},
        {"", "s3cret", false},
        {"", "", false},
        {"solo", "", false},
    };
    for (const auto &k : cases)
        EXPECT_EQ(c->Check(k.user, k.password), k.ok) << k.user << " / " << k.password;
}

TEST(Credentials, BadFilesAreRefusedWithoutShowingTheirLines) {
    struct Case {
        std::string text, err;
    } cases[] = {
        {"alice\n", "credentials line 1: want user:password"},
        {"# c\nalice:\n", "credentials line 2: empty password"},
        {"# only a comment\n\n", "credentials: no entries"},
        {"", "credentials: no entries"},
    };
    for (const auto &c : cases) {
        auto r = Credentials::Parse(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.err().Text(), c.err);
    }
    std::string many;
    for (std::size_t i = 0; i <= kMaxCredentials; ++i)
        many += "u" + std::to_string(i) + ":p\n";
    EXPECT_FALSE(Credentials::Parse(many).ok());

    const std::string path = "/tmp/relay_credentials_" + std::to_string(::getpid());
    std::ofstream(path) << "carol:hunter2\n";
    auto loaded = Credentials::Load(path);
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded->Check("carol", "hunter2"));
    std::ofstream(path) << std::string(kMaxCredentialsFile + 1, '#');
    EXPECT_FALSE(Credentials::Load(path).ok());
    std::remove(path.c_str());
    EXPECT_FALSE(Credentials::Load(path).ok());
}

} // namespace
} // namespace oxa::relay::server
