// The configuration rows of the control API through real oxa-vpn processes.
#include "frontend/backend.h"

#include <gtest/gtest.h>

#include <string>

using namespace oxa::frontend;

namespace {

// One back-end process per Node, so nodes in a test share no state. The constructor throws because
// gtest's fatal assertions need a function that returns void.
struct Node {
    std::unique_ptr<Backend> b;
    Node() {
        auto r = Backend::Spawn(DefaultBackendPath());
        if (!r.ok())
            throw std::runtime_error(r.err().Text());
        b = std::move(r).value();
    }
    // An error status from the API is still an ok() result here. Just a failed exchange marks the
    // test as failed, and the empty Reply lets the caller's checks go on. The selector goes into
    // the URL as it is, so it must need no escaping.
    Reply get(std::string_view selector) {
        auto r = b->Do("GET", "/get?selector=" + std::string(selector));
        EXPECT_TRUE(r.ok()) << r.err().Text();
        return r.ok() ? std::move(r).value() : Reply{};
    }
    // An empty action is still sent, as "&action=".
    Reply set(std::string_view selector, std::string_view action, std::string_view body) {
        auto r = b->Do("PUT",
                       "/set?selector=" + std::string(selector) + "&action=" + std::string(action),
                       body);
        EXPECT_TRUE(r.ok()) << r.err().Text();
        return r.ok() ? std::move(r).value() : Reply{};
    }
    // The value of a string member in the status JSON.
    std::string statusString(std::string_view member) {
        // Takes the first match, up to the next quote, without undoing escapes, which is enough
        // for names and base64 keys. The node's own Pubkey comes before the peer list in the
        // status, so it is the one found. The quote that starts the search key keeps "Key" from
        // matching inside "Pubkey". A missing member gives an empty string.
        std::string s = get("status").body;
        std::string key = "\"" + std::string(member) + "\":\"";
        auto at = s.find(key);
        if (at == std::string::npos)
            return {};
        at += key.size();
        return s.substr(at, s.find('"', at) - at);
    }
};

// Does no escaping: a caller whose message contains quotes passes them already escaped for JSON,
// as the strconv row does.
std::string msg(std::string_view m) {
    return "{\"message\":\"" + std::string(m) + "\"}\n";
}

const std::string kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

} // namespace

// The Route selector answers with the NAT prefixes although the status lists no routes, so it
// reports both together. The next free addresses end in 2 because the prefixes themselves hold 1.
TEST(ConfigRows, FreshNodeAnswers) {
    Node n;
    EXPECT_EQ(n.get("VTun").body, "");
    EXPECT_EQ(n.get("Route").body, R"(["100.64.0.1/10","fdd9:f800::1/24"])");
    EXPECT_EQ(n.get("nat_next_ips").body, R"(["100.64.0.2/32","fdd9:f800::2/128"])");
    EXPECT_EQ(n.get("peer.share").body, "");
    std::string st = n.get("status").body;
    for (const char *part :
         {R"("Link":[],"Name":"",)", R"("Tun":"oxa-vpn","VTun":false,"Socks5":0,"Route":[],)",
          R"("NAT":["100.64.0.1/10","fdd9:f800::1/24"],"ICE":[],"Running":false,"Pubkey":")",
          R"("Linker":[],"ICETags":[)", R"(],"Peer":[]})"})
        EXPECT_NE(st.find(part), std::string::npos) << part << " in " << st;
    // 32 bytes in base64 take 44 characters.
    EXPECT_EQ(n.statusString("Key").size(), 44u);
    EXPECT_EQ(n.statusString("Pubkey").size(), 44u);
}

// The rows run in order against one node and build on each other: the second identical linker is
// refused because the first was accepted, and "other" succeeds because that linker exists. The
// checks after the loop depend on the refused rows having changed nothing.
TEST(ConfigRows, ChangesAndRefusals) {
    Node n;
    struct Case {
        const char *selector, *action;
        std::string body;
        int status;
        std::string reply;
    } cases[] = {
        {"settings", "", R"({"VTun":true,"Route":["10.0.0.1/24"],"Name":"n1"})", 204, ""},
        {"settings", "", R"({"Key":"AAAAAAAAAAAAAAAAAAAAAA=="})", 500,
         msg("key parse failed. wgtypes: incorrect key size: 16")},
        {"settings", "", R"({"Route":["10.0.0.1/33"]})", 500,
         msg("parse route failed. 10.0.0.1/33")},
        {"settings", "", R"({"Port":70000})", 500, ""},
        {"settings", "", "{\"Name\":\"\xff\xfe\"", 500, ""},
        {"settings", "", "[1,2", 500, ""},
        {"ice", "add", "stun:192.0.2.1:3478", 500, msg("lost host. ice: stun:192.0.2.1:3478")},
        {"ice", "add", "stun://192.0.2.1:3478#office", 204, ""},
        {"ice", "add", "stun://192.0.2.9", 204, ""},
        {"ice", "remove", "stun://192.0.2.9", 204, ""},
        {"ice", "set", R"(["stun://192.0.2.1:3478#office","stuns://x"])", 500,
         msg("unkown scheme. ice: stuns://x")},
        {"ice.set", "5", "turn://192.0.2.2", 204, ""},
        {"ice.set", "x", "turn://192.0.2.2", 500,
         msg(R"(strconv.ParseInt: parsing \"x\": invalid syntax)")},
        {"peer", "add", R"({"Pubkey":")" + kKey + R"(","Allow":["100.64.0.9/32"]})", 204, ""},
        {"peer", "add", R"({"Pubkey":"","Allow":["x"]})", 500,
         msg("wgtypes: incorrect key size: 0")},
        {"peer", "other", R"({"Pubkey":")" + kKey + R"(","WHIP":["http://h/"]})", 500,
         msg("not wss link. whip: http://h/")},
        {"peer", "add", R"({"Pubkey":")" + kKey + R"(","Auto":-1})", 500, ""},
        {"linker", "add", "http://127.0.0.1:1/#pub", 204, ""},
        {"linker", "add", "http://127.0.0.1:1/#pub", 500, msg("重复了")},
        {"linker", "add", "https://h/", 500, msg("unkown scheme. linker: https://h/")},
        {"linker", "connect", "http://127.0.0.1:2/", 500, msg("linker not found")},
        {"linker", "other", "http://127.0.0.1:1/#pub", 204, ""}, // it exists: nothing else
    };
    for (const auto &c : cases) {
        Reply r = n.set(c.selector, c.action, c.body);
        EXPECT_EQ(r.status, c.status) << c.selector << "/" << c.action << " " << c.body;
        // A 204 must have an empty body, and a given text must match exactly. An error row with an
        // empty reply asks for no more than the JSON message form, leaving its wording free.
        if (!c.reply.empty() || c.status == 204)
            EXPECT_EQ(r.body, c.reply) << c.selector << "/" << c.action << " " << c.body;
        else
            EXPECT_EQ(r.body.rfind("{\"message\":\"", 0), 0u) << r.body;
    }
    // The answer is the word itself when the setting is on and an empty body when it is off.
    EXPECT_EQ(n.get("VTun").body, "VTun");
    // The route from the first row comes first, followed by the NAT prefixes.
    EXPECT_EQ(n.get("Route").body, R"(["10.0.0.1/24","100.64.0.1/10","fdd9:f800::1/24"])");
    EXPECT_EQ(n.get("nat_next_ips").body, R"(["100.64.0.10/32","fdd9:f800::2/128"])");
    // The ICE list still holds the one server added by itself: the refused "set" did not store its
    // valid first entry, and the server given through ice.set is not listed.
    std::string st = n.get("status").body;
    for (
        const char *part :
        {R"("ICE":["stun://192.0.2.1:3478#office"])", R"("Name":"n1")",
         R"("Linker":[{"Link":"http://127.0.0.1:1/#pub","Endpoint":"pub","Running":false,"Error":""}])",
         R"("LastHandshakeTime":null,"ReceiveBytes":0,"TransmitBytes":0}])"})
        EXPECT_NE(st.find(part), std::string::npos) << part << " in " << st;
    EXPECT_NE(st.find("office"), st.rfind("office")); // listed as a server and as a tag
    EXPECT_EQ(n.set("linker", "remove", "http://127.0.0.1:1/#pub").status, 204);
    // The public key alone identifies the peer to remove.
    EXPECT_EQ(n.set("peer", "remove", R"({"Pubkey":")" + kKey + R"("})").status, 204);
    EXPECT_NE(n.get("status").body.find(R"("Linker":[],"ICETags")"), std::string::npos);
    EXPECT_NE(n.get("status").body.find(R"("Peer":[]})"), std::string::npos);
}

// The code is made by a for b's public key, so b can read it and c, with a key of its own, cannot.
TEST(ConfigRows, ShareCodeFromOneNodeToAnother) {
    Node a, b, c;
    std::string bPub = b.statusString("Pubkey");
    Reply made = a.set("peer", "share",
                       R"({"Name":"from a","Pubkey":")" + bPub + R"(","WHIP":["wss://a.test/"]})");
    ASSERT_EQ(made.status, 204) << made.body;
    std::string code = a.get("peer.share").body;
    ASSERT_EQ(code.rfind("peer://", 0), 0u) << code;

    ASSERT_EQ(b.set("peer.share", "", code).status, 204);
    // The decoded entry carries a's public key, although the request to a named b's: the receiver
    // needs the sender as its peer.
    std::string decoded = b.get("peer.share.decoded").body;
    EXPECT_NE(decoded.find(R"("Name":"from a","Pubkey":")" + a.statusString("Pubkey") + "\""),
              std::string::npos)
        << decoded;

    Reply wrong = c.set("peer.share", "", code);
    EXPECT_EQ(wrong.status, 500);
    EXPECT_EQ(c.get("peer.share.decoded").body, ""); // a failed read keeps the last value
    // The nonce travels after the '#', so cutting there leaves a code whose nonce has the wrong
    // size.
    std::string noNonce = code.substr(0, code.find('#'));
    EXPECT_EQ(b.set("peer.share", "", noNonce).body, msg("chacha20: wrong nonce size"));
    // The earlier good value survives a failed read on a node that has one, as the empty value did
    // on c.
    EXPECT_EQ(b.get("peer.share.decoded").body, decoded);
}
