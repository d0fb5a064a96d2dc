// The node file: each bad file is refused with one line that says where and why.
#include "ctl/nodefile.h"

#include <gtest/gtest.h>

namespace {

// Shared by every entry that peer() builds, which is why two such entries in one file clash as
// duplicates.
constexpr const char *kKey = "83D7ZGI0F9p5JP9DleiOpjoNLME4n5qC2Ep1qZr1Dks=";

// The members are pasted in straight after the key's closing quote, so the argument must be empty
// or begin with a comma, as in ,"Allow":[].
std::string peer(const std::string &members) {
    return std::string(R"({"Name":"b","Pubkey":")") + kKey + "\"" + members + "}";
}

// Columns count from 1 and in characters: in the row with the accented name the stray x is
// character 29 but byte 31, since each é takes two bytes. A document that ends early is reported
// one past its last character, column 27 for 26 characters.
TEST(NodeFile, BadFilesAreRefusedWithWhereAndWhy) {
    struct Case {
        std::string text, error;
    } cases[] = {
        {"{\n  \"settings\": {\"Name\": \"a\",\n    \"Port\": 5x}}",
         "line 3, column 14: syntax error"},
        {"{\"settings\": {\"Name\": \"a\"}", "line 1, column 27: the document ends too early"},
        {"{\"settings\": {\"Name\": \"\u00e9t\u00e9\" x}}", "line 1, column 29: syntax error"},
        {"{} {}", "line 1, column 4: text after the document's end"},
        {"[]", "the document must be a JSON object"},
        {R"({"peer": []})", "unknown member \"peer\" (known: log_level, settings, ice, "
                            "linkers, peers, start)"},
        {R"({"settings": {"Routes": []}})",
         "settings: unknown member \"Routes\" (known: Link, Name, Key, Port, Tun, VTun, Route, "
         "NAT, ICE, Peer)"},
        {R"({"settings": {"Port": "x"}})",
         "settings: json: cannot unmarshal string into field Settings.Port of type uint16"},
        {R"({"settings": {"Key": "AAAA"}})", "settings.Key: wgtypes: incorrect key size: 3"},
        {R"({"settings": {"Route": ["10.0.0.1/24", "10.0.0.1/33"]}})",
         "settings.Route[1]: parse route failed. 10.0.0.1/33"},
        {R"({"settings": {"Peer": []}})", "settings.Peer: list peers in the file's \"peers\""},
        {R"({"ice": "stun://x"})", "ice: must be a JSON list"},
        {R"({"ice": ["stun:192.0.2.1:3478"]})", "ice[0]: lost host. ice: stun:192.0.2.1:3478"},
        {R"({"linkers": ["https://x/"]})", "linkers[0]: unkown scheme. linker: https://x/"},
        {R"({"peers": [{"Name": "b", "Pubkey": "AAAA"}]})",
         "peers[0].Pubkey: wgtypes: incorrect key size: 3"},
        {"{\"peers\": [" + peer(R"(,"Allowed":[])") + "]}",
         "peers[0]: unknown member \"Allowed\" (known: Name, Pubkey, PSK, Allow, Auto, WHIP, "
         "ICE)"},
        {"{\"peers\": [" + peer(R"(,"Allow":["10.0.0.2/32","10.0.0.1/33"])") + "]}",
         "peers[0].Allow[1]: parse route failed. 10.0.0.1/33"},
        {"{\"peers\": [" + peer(R"(,"WHIP":["http://a/"])") + "]}",
         "peers[0].WHIP[0]: not wss link. whip: http://a/"},
        {"{\"peers\": [" + peer("") + "," + peer("") + "]}",
         "peers[1].Pubkey: the same key as peer \"b\""},
        {R"({"start": 4})", "start: must be 0 to 3 (2: the device, 1: the linkers, 3: both)"},
        {R"({"log_level": "LOUD"})", "log_level: "},
        // A member name or a value with a newline in it still makes one line.
        {R"({"a\nb": 1})", "unknown member \"a\\nb\""},
        {R"({"linkers": ["ws://\n"]})", "linkers[0]: "},
    };
    for (const auto &c : cases) {
        auto r = oxa::ctl::ParseNodeFile(c.text);
        // Stops the test at a file that is wrongly accepted, because r.err() is read next.
        ASSERT_FALSE(r.ok()) << c.text;
        const std::string got = r.err().Text();
        // The expected text is compared as a prefix. Rows such as "log_level: " pin just the place
        // and leave the wording after it free.
        EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.text;
        EXPECT_EQ(got.find('\n'), std::string::npos) << got;
    }
}

// The file is split into the pieces later sent one by one: settings, ice and the peers stay JSON
// text, while the linkers become plain strings.
TEST(NodeFile, AGoodFileBecomesTheControlBodies) {
    auto r = oxa::ctl::ParseNodeFile(std::string(R"({
        "log_level": "debug",
        "settings": {"name": "a", "Route": ["10.1.0.1/24"]},
        "ice": ["turn://u:p@192.0.2.1:3478"],
        "linkers": ["http://0.0.0.0:8080/", "ws://relay:1/link/a"],
        "peers": [)") + peer(R"(,"WHIP":["ws://192.0.2.2:8080/"])") +
                                     R"(],
        "start": 2})");
    ASSERT_TRUE(r.ok()) << r.err().Text();
    EXPECT_EQ(r->logLevel, "debug");
    EXPECT_EQ(r->name, "a"); // members match without regard to case, as the back end's do
    // The blanks between tokens are gone, but the member keeps the spelling used in the file, a
    // lower-case name.
    EXPECT_EQ(r->settings, R"({"name":"a","Route":["10.1.0.1/24"]})");
    EXPECT_EQ(r->ice, R"(["turn://u:p@192.0.2.1:3478"])");
    EXPECT_EQ(r->linkers,
              (std::vector<std::string>{"http://0.0.0.0:8080/", "ws://relay:1/link/a"}));
    // Fatal, because the lines below index the first peer.
    ASSERT_EQ(r->peers.size(), 1u);
    EXPECT_EQ(r->peers[0].name, "b");
    EXPECT_EQ(r->peers[0].pubkey, kKey);
    // peer() writes no blanks, so the compact form equals its input exactly.
    EXPECT_EQ(r->peers[0].json, peer(R"(,"WHIP":["ws://192.0.2.2:8080/"])"));
    EXPECT_EQ(r->start, 2);
}

} // namespace
