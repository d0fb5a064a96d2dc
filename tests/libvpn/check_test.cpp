#include "libvpn/check.h"

#include "base/error.h"

#include <gtest/gtest.h>

#include <functional>

using namespace oxa;
using namespace oxa::libvpn;

namespace {
std::string run(const std::function<void()> &f) {
    return base::Catch(f).Text();
}
const std::string kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
} // namespace

TEST(Check, URLMessages) {
    using Fn = void (*)(std::string_view);
    struct Case {
        Fn check;
        std::string in;
        std::string err; // empty: passes
    } cases[] = {
        {checkICETry, "stun://192.0.2.1:3478", ""},
        {checkICETry, "STUN://192.0.2.1", ""},
        {checkICETry, "turns://192.0.2.1:5349?transport=tcp", ""},
        {checkICETry, "turns://u:p@192.0.2.1:5349?transport=tcp", ""},
        {checkICETry, "stun:192.0.2.1:3478", "lost host. ice: stun:192.0.2.1:3478"},
        {checkICETry, "stuns://x", "unkown scheme. ice: stuns://x"},
        {checkICETry, "192.0.2.1", "not url. ice: 192.0.2.1"},
        {checkLinkerTry, "https://relay.test/", "unkown scheme. linker: https://relay.test/"},
        {checkLinkerTry, "http://127.0.0.1:18080/x#ep", ""},
        {checkLinkerTry, "WSS://relay.test/x", ""},
        {checkLinkerTry, "ws:///path", "lost host. linker: ws:///path"},
        {checkLinkerTry, "relay.test", "not url. linker: relay.test"},
        {checkWHIPTry, "http://h.test/whip", "not wss link. whip: http://h.test/whip"},
        {checkWHIPTry, "192.0.2.1/whip", "not wss link. whip: 192.0.2.1/whip"},
        {checkWHIPTry, "wss:///whip", "lost host. whip: wss:///whip"},
        {checkWHIPTry, "wss://h.test/whip", ""},
        {checkRouteTry, "10.0.0.1/33", "parse route failed. 10.0.0.1/33"},
        {checkRouteTry, "10.0.0.1/8", ""},
        {checkRouteTry, "fe80::1%eth0/64", "parse route failed. fe80::1%eth0/64"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run([&] { c.check(c.in); }), c.err) << c.in;
    // The parser's own failures come through with its text.
    for (const char *bad : {":x", "ws://h:port/", "1a:b", "ws://[::1/"})
        EXPECT_EQ(run([&] { checkLinkerTry(bad); }).rfind("parse \"", 0), 0u) << bad;
}

TEST(Check, PeerInOrder) {
    auto peer = [](std::string pub, std::string psk, config::StringList allow,
                   config::StringList whip) {
        config::Peer p;
        p.Pubkey = std::move(pub);
        p.PSK = std::move(psk);
        p.Allow = std::move(allow);
        p.WHIP = std::move(whip);
        p.ICE = {{"not checked"}};
        return p;
    };
    struct Case {
        config::Peer p;
        std::string err;
    } cases[] = {
        {peer(kKey, "", {{"10.0.0.2/32"}}, {{"wss://h.test/"}}), ""},
        {peer("", "", {}, {}), "wgtypes: incorrect key size: 0"},
        {peer(kKey, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", {}, {}),
         "wgtypes: incorrect key size: 31"},
        {peer(kKey, "", {{"10.0.0.2/32", "10.0.0.3/40"}}, {{"http://h.test"}}),
         "parse route failed. 10.0.0.3/40"},
        {peer(kKey, "", {{"10.0.0.2/32"}}, {{"wss://h.test", "http://h.test"}}),
         "not wss link. whip: http://h.test"},
        {peer("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk", "", {}, {}),
         "wgtypes: failed to parse base64-encoded key: illegal base64 data at input byte 40"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run([&] { checkPeerTry(c.p); }), c.err) << c.err;
}
