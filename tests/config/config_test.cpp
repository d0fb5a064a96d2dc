#include "config/config.h"

#include "config/keytext.h"

#include <gtest/gtest.h>

using namespace oxa::config;

namespace {
// RFC 7748 §6.1 test vector: Alice's private and public keys.
const std::string kAlicePriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const std::string kAlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const std::string kPub = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
} // namespace

TEST(Config, NamesAndRoutes) {
    Config c;
    EXPECT_EQ(c.TunName(), "oxa-vpn");
    EXPECT_TRUE(c.AllRoute().empty());
    c.Tun = "wg7";
    c.Route = {{"10.10.0.1/24"}};
    c.NAT = {{"100.64.0.1/10", "fdd9:f800::1/24"}};
    EXPECT_EQ(c.TunName(), "wg7");
    auto all = c.AllRoute();
    EXPECT_EQ(all, (std::vector<std::string>{"10.10.0.1/24", "100.64.0.1/10", "fdd9:f800::1/24"}));
    all.clear();
    EXPECT_EQ(c.Route->size(), 1u);
}

TEST(Config, PubkeyFromKeyText) {
    Config c;
    EXPECT_EQ(c.Pubkey(), Key{});
    EXPECT_FALSE(c.key());
    for (const std::string &text : {kAlicePriv, HexToBase64(kAlicePriv)}) {
        c.Key = text;
        auto pub = c.Pubkey();
        EXPECT_EQ(encodeHex(pub.data(), pub.size()), kAlicePub) << text;
    }
    c.Key = "AAAA"; // three bytes: not a key
    EXPECT_FALSE(c.key());
    EXPECT_EQ(c.Pubkey(), Key{});
}

TEST(Config, PeerTextWithAndWithoutSignalling) {
    Peer p;
    p.Pubkey = kPub;
    p.Allow = {{"10.10.0.2/32"}};
    p.Auto = 25;
    const std::string head = "public_key=" + Base64ToHex(kPub) +
                             "\npreshared_key=" + std::string(64, '0') +
                             "\nreplace_allowed_ips=true\n" + "allowed_ip=10.10.0.2/32\n";
    EXPECT_EQ(p.String(), head + "persistent_keepalive_interval=0\n");
    p.WHIP = {{"wss://example.test/whip"}};
    EXPECT_EQ(p.String(),
              head + "endpoint=" + p.Endpoint() + "\npersistent_keepalive_interval=25\n");
    p.PSK = kPub;
    EXPECT_NE(p.String().find("preshared_key=" + Base64ToHex(kPub) + "\n"), std::string::npos);
}

TEST(Config, IpcConfigListsPeersAfterDeviceLines) {
    Config c;
    c.Key = HexToBase64(kAlicePriv);
    c.Port = 51820;
    EXPECT_EQ(c.IpcConfig(), "private_key=" + kAlicePriv + "\nlisten_port=51820\n");
    Peer a, b;
    a.Pubkey = kPub;
    b.Pubkey = HexToBase64(kAlicePub);
    c.Peer = {{a, b}};
    EXPECT_EQ(c.IpcConfig(),
              "private_key=" + kAlicePriv + "\nlisten_port=51820\n" + a.String() + b.String());
    c.Key.clear();
    EXPECT_EQ(c.IpcConfig().substr(0, 13), "private_key=\n");
}
