#include "pkg/wguser/parse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace oxa::pkg;

namespace {
std::string fixture() {
    const char *src = std::getenv("OXA_SOURCE_DIR");
    std::ifstream f(std::string(src ? src : ".") + "/tests/pkg/wguser/testdata/get.txt");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
const std::string kHexKey(64, 'a');
} // namespace

// Text answered by Debian's wireguard-go to "get=1" after a handshake (capture.sh).
TEST(ParseDevice, CapturedFromWireguardGo) {
    std::string text = fixture();
    ASSERT_FALSE(text.empty()) << "fixture missing";
    auto d = wguser::ParseDevice(text);
    ASSERT_TRUE(d.ok()) << d.err().Text();
    EXPECT_EQ(d->ListenPort, 51820);
    EXPECT_EQ(d->FirewallMark, 7);
    EXPECT_EQ(d->PrivateKey.String(), "YCm6LYMvc/GBKlFS6z1TcS1i1VugspbPQbauvZ/xeWY=");
    EXPECT_EQ(d->PublicKey, d->PrivateKey.PublicKey());
    EXPECT_NE(d->PublicKey, wgtypes::Key{});
    ASSERT_EQ(d->Peers.size(), 2u);

    const auto &a = d->Peers[0];
    EXPECT_EQ(a.PublicKey.String(), "YNcS4zbTrXB6PSJHCXidYczCH2pGQQCwXmcfUoeqZ0I=");
    EXPECT_EQ(a.Endpoint, "192.0.2.2:51821");
    ASSERT_TRUE(a.LastHandshakeTime);
    EXPECT_EQ(a.LastHandshakeTime->time_since_epoch().count(), 1797336032225470941LL);
    EXPECT_EQ(a.TransmitBytes, 584);
    EXPECT_EQ(a.ReceiveBytes, 348);
    EXPECT_EQ(a.PersistentKeepaliveInterval.count(), 25);
    EXPECT_EQ(a.ProtocolVersion, 1);
    ASSERT_EQ(a.AllowedIPs.size(), 2u);
    EXPECT_EQ(a.AllowedIPs[1].String(), "fd00:9::2/128");

    const auto &b = d->Peers[1];
    EXPECT_FALSE(b.LastHandshakeTime);
    EXPECT_EQ(b.PresharedKey, wgtypes::Key{});
    EXPECT_EQ(b.Endpoint, "");
}

TEST(ParseDevice, Rules) {
    struct Case {
        const char *name;
        std::string text;
        std::string err; // empty: parses
    } cases[] = {
        {"two equals", "listen_port=1=2\n", "wguser: invalid key=value pair: \"listen_port=1=2\""},
        {"no equals", "a\tb\n", "wguser: invalid key=value pair: \"a\\tb\""},
        {"errno", "listen_port=1\nerrno=-22\n", "read: wguser: errno=-22"},
        {"errno zero last", "listen_port=1\nerrno=0\n", ""},
        {"odd hex", "private_key=" + kHexKey.substr(1) + "\n", "hex: odd length hex string"},
        {"bad hex", "private_key=" + kHexKey.substr(2) + "zz\n", "hex: invalid byte: U+007A \"z\""},
        {"short key", "private_key=" + kHexKey.substr(2) + "\n", "wgtypes: incorrect key size: 31"},
        {"first error kept", "listen_port=x\nerrno=5\nfwmark=y\n",
         "parse integer \"x\": invalid syntax"},
        {"errno after error", "listen_port=99999999999999999999\nerrno=5\n",
         "parse integer \"99999999999999999999\": value out of range"},
        {"bad network", "public_key=" + kHexKey + "\nallowed_ip=10.0.0.1\n",
         "invalid CIDR address: 10.0.0.1"},
        {"empty line ends", "listen_port=1\n\nbogus\n", ""},
        {"crlf", "listen_port=1\r\nfwmark=2\r\n", ""},
        {"device keys after a peer are ignored", "public_key=" + kHexKey + "\nlisten_port=x\n", ""},
        {"unknown keys ignored", "frobnicate=1\npublic_key=" + kHexKey + "\nfoo=bar\n", ""},
        {"long line", "endpoint=" + std::string(wguser::kMaxLine, 'x') + "\n",
         "wguser: line too long"},
    };
    for (const auto &c : cases) {
        auto d = wguser::ParseDevice(c.text);
        EXPECT_EQ(d.ok() ? "" : d.err().Text(), c.err) << c.name;
    }
}

TEST(ParseDevice, HandshakeTime) {
    auto parse = [](const std::string &sec, const std::string &nsec) {
        auto d = wguser::ParseDevice("public_key=" + kHexKey + "\nlast_handshake_time_sec=" + sec +
                                     "\nlast_handshake_time_nsec=" + nsec + "\n");
        EXPECT_TRUE(d.ok());
        return d->Peers.at(0).LastHandshakeTime;
    };
    EXPECT_FALSE(parse("100", "0"));
    EXPECT_FALSE(parse("0", "5"));
    auto carried = parse("100", "1500000000");
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->time_since_epoch().count(), 101'500'000'000LL);
    // Beyond what the time record holds: no time, and no overflow.
    EXPECT_FALSE(parse("17973360302", "1"));
    EXPECT_FALSE(parse("9223372036", "9223372036854775807"));
    // A line of exactly the limit is still read.
    auto d = wguser::ParseDevice("public_key=" + kHexKey +
                                 "\nendpoint=" + std::string(wguser::kMaxLine - 9, 'x') + "\n");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->Peers[0].Endpoint.size(), wguser::kMaxLine - 9);
}
