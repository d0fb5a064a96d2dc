// Configuration-set and -get text on a device over the in-memory TUN and Bind.
#include "wireguard/device.h"
#include "wireguard/uapi.h"

#include "crypto/x25519.h"
#include "wireguard/fake_net.h"

#include "base/hex.h"

#include <gtest/gtest.h>

using namespace oxa::wireguard;
using namespace oxa::wireguard::testing;
using oxa::crypto::GeneratePrivateKey;
using oxa::crypto::PublicKeyOf;

namespace {

std::string hex(std::span<const uint8_t> b) { return oxa::base::EncodeHex(b); }

// `priv` must stay the first member: the two strings are computed from it, and members are
// initialised in the order of declaration.
struct Keys {
    oxa::crypto::PrivateKey priv = GeneratePrivateKey();
    std::string privHex = hex(priv.bytes());
    std::string pubHex = hex(PublicKeyOf(priv));
};

// The device is built from the TUN, the Bind and the log, so these are declared before it; the
// fixture's reference to the device is then also dropped first. Keys are generated anew for each
// test, so nothing may depend on how two public keys compare.
class UapiTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakeTun> tun = std::make_shared<FakeTun>();
    std::shared_ptr<FakeBind> bind = std::make_shared<FakeBind>();
    LogSink log;
    std::shared_ptr<Device> dev = NewDevice(tun, bind, log.Make());
    Keys self, b, c;

    std::string get() {
        auto t = dev->IpcGet();
        EXPECT_TRUE(t.ok());
        return t.ok() ? *t : "";
    }
};

// Builds the block that get prints for one peer, key by key in the same order. The endpoint line
// is left out when there is none, while the preshared key is printed even when it is all zeros.
// The handshake time and byte counters are zero because these tests pass no traffic.
std::string peerText(const Keys &k, const std::string &psk, const std::string &endpoint,
                     int keepalive, std::initializer_list<const char *> ips) {
    std::string s = "public_key=" + k.pubHex + "\npreshared_key=" + psk + "\nprotocol_version=1\n";
    if (!endpoint.empty())
        s += "endpoint=" + endpoint + "\n";
    s += "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n";
    s += fmt::format("persistent_keepalive_interval={}\n", keepalive);
    for (auto ip : ips)
        s += fmt::format("allowed_ip={}\n", ip);
    return s;
}

} // namespace

TEST_F(UapiTest, SetThenGetRoundTrip) {
    // 64 hex digits, the length of a 32-byte key.
    const std::string psk(64, 'a');
    const std::string zero(64, '0');
    // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the whole text
    // was accepted.
    ASSERT_FALSE(dev->IpcSetOperation("private_key=" + self.privHex + "\nlisten_port=51820\n" +
                                      "public_key=" + b.pubHex + "\npreshared_key=" + psk +
                                      "\nprotocol_version=1\nendpoint=ep-b\n"
                                      "persistent_keepalive_interval=25\n"
                                      "allowed_ip=10.0.0.0/24\nallowed_ip=fd00::7/128\n"
                                      "allowed_ip=10.9.9.9/32\n"
                                      // our own key as a peer is ignored
                                      "public_key=" +
                                      self.pubHex + "\nallowed_ip=1.1.1.1/32\n"));
    EXPECT_EQ(get(),
              "private_key=" + self.privHex + "\nlisten_port=51820\n" +
                  peerText(b, psk, "ep-b", 25, {"10.0.0.0/24", "10.9.9.9/32", "fd00::7/128"}));

    // Replacing allowed IPs masks host bits; an existing peer is updated, not recreated.
    ASSERT_FALSE(dev->IpcSetOperation("public_key=" + b.pubHex +
                                      "\nreplace_allowed_ips=true\nallowed_ip=192.168.1.5/24\n"));
    EXPECT_EQ(get(), "private_key=" + self.privHex + "\nlisten_port=51820\n" +
                         peerText(b, psk, "ep-b", 25, {"192.168.1.0/24"}));

    // A prefix moves to the peer that claims it last.
    ASSERT_FALSE(dev->IpcSetOperation("public_key=" + c.pubHex + "\nallowed_ip=192.168.1.0/24\n"));
    // Peer b stays configured although it has lost its only prefix. Peer c, created from a key and
    // a prefix alone, shows the defaults: zero preshared key, no endpoint, keepalive 0.
    auto bText = peerText(b, psk, "ep-b", 25, {});
    auto cText = peerText(c, zero, "", 0, {"192.168.1.0/24"});
    // Peers are listed by ascending public key. The keys are random, so the expected order has to
    // be worked out for each run.
    EXPECT_EQ(get(), "private_key=" + self.privHex + "\nlisten_port=51820\n" +
                         (b.pubHex < c.pubHex ? bText + cText : cText + bText));

    ASSERT_FALSE(dev->IpcSetOperation("public_key=" + b.pubHex + "\nremove=true\n"));
    EXPECT_EQ(get(), "private_key=" + self.privHex + "\nlisten_port=51820\n" +
                         peerText(c, zero, "", 0, {"192.168.1.0/24"}));

    // replace_peers first removes c. Peer b is already gone, and update_only keeps its public_key
    // line from creating it again, so the allowed_ip line after it has no effect and is no error
    // either.
    ASSERT_FALSE(dev->IpcSetOperation("replace_peers=true\npublic_key=" + b.pubHex +
                                      "\nupdate_only=true\nallowed_ip=10.0.0.1/32\n"));
    EXPECT_EQ(get(), "private_key=" + self.privHex + "\nlisten_port=51820\n");

    // An all-zero private key clears it; an empty line ends the text.
    ASSERT_FALSE(dev->IpcSetOperation("private_key=" + zero + "\nlisten_port=0\n\nbogus\n"));
    // A cleared key and port 0 are both left out of the output, and with no peers nothing remains.
    // The bogus line would have failed the set had it been read.
    EXPECT_EQ(get(), "");
}

TEST_F(UapiTest, BadInputNamesTheLineAndKeepsEarlierLines) {
    const std::string pk = "public_key=" + b.pubHex + "\n";
    // Error texts are compared whole, so their wording is part of what is tested. A line without
    // "=" gives -71, while the other cases, where a key or value is refused, give -22. Note the
    // difference between "abc", refused for its length, and 64 times "g", which has the right
    // length but is not hex. private_key belongs to the device, so after a public_key line it is
    // refused as a peer key.
    struct Case {
        std::string text, error;
        int code;
    } cases[] = {
        {"listen_port\n", "IPC error -71: failed to parse line \"listen_port\"", -71},
        {"private_key=abc\n",
         "IPC error -22: failed to set private_key: hex string does not fit the slice", -22},
        {"private_key=" + std::string(64, 'g') + "\n",
         "IPC error -22: failed to set private_key: invalid hex in key", -22},
        {"listen_port=70000\n",
         "IPC error -22: failed to parse listen_port: invalid syntax \"70000\"", -22},
        {"bogus=1\n", "IPC error -22: invalid UAPI device key: bogus", -22},
        {"replace_peers=yes\n", "IPC error -22: failed to set replace_peers, invalid value: yes",
         -22},
        {"public_key=zz\n",
         "IPC error -22: failed to get peer by public key: hex string does not fit the slice", -22},
        {pk + "private_key=" + self.privHex + "\n",
         "IPC error -22: invalid UAPI peer key: private_key", -22},
        {pk + "bogus=1\n", "IPC error -22: invalid UAPI peer key: bogus", -22},
        {pk + "persistent_keepalive_interval=65536\n",
         "IPC error -22: failed to set persistent keepalive interval: invalid syntax \"65536\"",
         -22},
        {pk + "persistent_keepalive_interval=-1\n",
         "IPC error -22: failed to set persistent keepalive interval: invalid syntax \"-1\"", -22},
        {pk + "allowed_ip=10.0.0.0/33\n",
         "IPC error -22: failed to set allowed ip: netip.ParsePrefix(\"10.0.0.0/33\"): prefix "
         "length out of range",
         -22},
        {pk + "allowed_ip=10.0.0.0\n",
         "IPC error -22: failed to set allowed ip: netip.ParsePrefix(\"10.0.0.0\"): no '/'", -22},
        {pk + "allowed_ip=10.0.0/8\n",
         "IPC error -22: failed to set allowed ip: netip.ParsePrefix(\"10.0.0/8\"): "
         "ParseAddr(\"10.0.0\"): unable to parse IP",
         -22},
        {pk + "endpoint=bad\n", "IPC error -22: failed to set endpoint bad: unparsable", -22},
        {pk + "remove=yes\n", "IPC error -22: failed to set remove, invalid value: yes", -22},
        {pk + "replace_allowed_ips=1\n",
         "IPC error -22: failed to replace allowedips, invalid value: 1", -22},
        {pk + "protocol_version=2\n", "IPC error -22: invalid protocol version: 2", -22},
    };
    // The cases share one device, and those beginning with `pk` leave peer b behind. That does not
    // disturb later ones, as each looks only at its own error.
    for (auto &c : cases) {
        auto err = dev->IpcSetOperation(c.text);
        ASSERT_TRUE(err) << c.text;
        EXPECT_EQ(err.Text(), c.error) << c.text;
        EXPECT_EQ(IpcErrorCode(err), c.code) << c.text;
    }

    // Lines before the bad one stay applied.
    ASSERT_TRUE(dev->IpcSetOperation(pk + "allowed_ip=10.1.0.0/16\nbogus=1\n"));
    EXPECT_NE(get().find("public_key=" + b.pubHex + "\n"), std::string::npos);
    EXPECT_NE(get().find("allowed_ip=10.1.0.0/16\n"), std::string::npos);
}

TEST_F(UapiTest, ListenPortReopensTheBindWhileUp) {
    ASSERT_FALSE(dev->IpcSetOperation("listen_port=5\n"));
    EXPECT_EQ(bind->opens.load(), 0); // down: only stored
    // Bringing the device up is what opens the Bind for the first time.
    ASSERT_FALSE(dev->Up());
    EXPECT_EQ(bind->opens.load(), 1);
    ASSERT_FALSE(dev->IpcSetOperation("listen_port=6\n"));
    // While the device is up, a new port takes effect by opening the Bind again, hence the second
    // opening.
    EXPECT_EQ(bind->opens.load(), 2);
    EXPECT_EQ(get(), "listen_port=6\n");

    // Makes the next opening fail, as if another socket held the port.
    bind->failOpen = oxa::base::Errorf("address already in use");
    auto err = dev->IpcSetOperation("listen_port=7\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "IPC error -98: failed to set listen_port: address already in use");
    EXPECT_EQ(IpcErrorCode(err), kIpcErrorPortInUse);
    // The earlier port 6 is not restored after the failure. Port 0 is not printed, and with no key
    // and no peers set, the text is empty.
    EXPECT_EQ(get(), ""); // the port of a failed opening is 0
    EXPECT_TRUE(log.Has("UAPI: Updating listen port"));
}
