/*
 * Exercises the live configuration: its accessors, the managers that edit its ICE, peer and link
 * lists, and the lookup of a caller by its handshake message. Each test builds a Config from a
 * small record, edits it through a manager or UpdateConfig, and reads the result back through a
 * snapshot or accessor. Peer and link managers also forward their edits to a fake device, which
 * records what arrives and can be told to fail. The tests thereby separate what was stored from
 * what was sent on.
 */
#include "vpn/config/file/config.h"

#include "base/b64.h"
#include "config/keytext.h"
#include "wireguard/noise.h"

#include <gtest/gtest.h>

#include <map>

using namespace oxa;
using vpn::config::file::Config;

namespace {
const std::string kA = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
const std::string kB = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";

oxa::config::Config initial() {
    oxa::config::Config c;
    c.Key = "YCm6LYMvc/GBKlFS6z1TcS1i1VugspbPQbauvZ/xeWY=";
    // The outer braces fill the optional, the inner ones its list. AllRoute returns these two
    // entries after the ones from Route.
    c.NAT = {{"100.64.0.1/10", "fdd9:f800::1/24"}};
    return c;
}

oxa::config::Peer peer(std::string key, std::string name) {
    oxa::config::Peer p;
    p.Pubkey = std::move(key);
    p.Name = std::move(name);
    p.Allow = {{"10.0.0.2/32"}};
    return p;
}

// Reads the configuration from inside every call, as the real device does under its own
// lock: a manager that still held the configuration lock would deadlock here.
class FakeDevice : public vpn::config::Device, public vpn::config::LinkerManager {
  public:
    // Keeps a reference, so the Config has to be declared before the fake and outlive it, as it
    // does in each test here.
    explicit FakeDevice(Config &c) : cfg(c) {}
    base::Result<std::string> IpcGet() override {
        cfg.Snapshot();
        if (getErr)
            return getErr;
        return getText;
    }
    base::Error IpcSet(std::string_view t) override {
        cfg.Snapshot();
        // The text is recorded before setErr is returned, so a refused call still shows up in
        // sent.
        sent.emplace_back(t);
        return setErr;
    }
    vpn::config::LinkerTable Linkers() override {
        cfg.Snapshot();
        return table;
    }
    bool Running() const override {
        cfg.Snapshot();
        return running;
    }
    base::Error Add(std::string_view l) override {
        cfg.Snapshot();
        added.emplace_back(l);
        return lksErr;
    }
    base::Error Remove(std::string_view l) override {
        cfg.Snapshot();
        removed.emplace_back(l);
        return lksErr;
    }

    Config &cfg;
    // Stopped unless a test says otherwise; peer edits are forwarded only after this is set to
    // true.
    bool running = false;
    std::string getText;
    base::Error getErr, setErr, lksErr;
    std::vector<std::string> sent, added, removed;
    vpn::config::LinkerTable table;
};

// Flattens the peers to key:name strings in list order, so one comparison covers position, key and
// name. An unset list reads as empty.
std::vector<std::string> pubkeys(const Config &c) {
    std::vector<std::string> out;
    auto s = c.Snapshot();
    for (const auto &p : s.Peer.value_or(std::vector<oxa::config::Peer>{}))
        out.push_back(p.Pubkey + ":" + p.Name);
    return out;
}
} // namespace

TEST(LiveConfig, Accessors) {
    Config c(initial());
    // The record sets no Tun, so this is the default name; the update below replaces it with wg1.
    EXPECT_EQ(c.TunName(), "oxa-vpn");
    EXPECT_FALSE(c.VTun());
    c.UpdateConfig([](oxa::config::Config &r) {
        r.Tun = "wg1";
        r.VTun = true;
        r.Route = {{"10.0.0.1/24"}};
        r.Link = {{"http://127.0.0.1:1/#e"}};
    });
    EXPECT_EQ(c.TunName(), "wg1");
    EXPECT_TRUE(c.VTun());
    // Route entries come first and NAT entries follow: 1 + 2 = 3 here, while NATRoute counts just
    // the 2 from NAT.
    EXPECT_EQ(c.AllRoute(),
              (std::vector<std::string>{"10.0.0.1/24", "100.64.0.1/10", "fdd9:f800::1/24"}));
    EXPECT_EQ(c.NATRoute().size(), 2u);
    EXPECT_EQ(c.Linkers(), (std::vector<std::string>{"http://127.0.0.1:1/#e"}));
    EXPECT_EQ(c.IpcConfig(), c.Snapshot().IpcConfig());
}

namespace {
// Fails with a text of its own, so a test can tell a call that got through to the API from one the
// Config refused itself.
struct FakeAPI : vpn::config::file::WebrtcAPI {
    int calls = 0;
    base::Result<std::shared_ptr<webrtc::PeerConnection>>
    NewPeerConnection(const vpn::config::file::PeerConnectionConfig &) override {
        ++calls;
        return base::Error::New("from the stack");
    }
};
} // namespace

TEST(LiveConfig, PeerConnectionsNeedAnAPI) {
    Config c(initial());
    vpn::config::file::PeerConnectionConfig cfg;
    EXPECT_EQ(c.NewPeerConnection(cfg).err().Text(), "webrtc api not ready");
    auto api = std::make_shared<FakeAPI>();
    c.SetWebrtc(api);
    EXPECT_EQ(c.NewPeerConnection(cfg).err().Text(), "from the stack");
    EXPECT_EQ(api->calls, 1);
    // A null pointer takes the API away again: the first error returns and the call count stays at
    // 1.
    c.SetWebrtc(nullptr);
    EXPECT_EQ(c.NewPeerConnection(cfg).err().Text(), "webrtc api not ready");
    EXPECT_EQ(api->calls, 1);
}

TEST(LiveConfig, ICEManager) {
    Config c(initial());
    auto m = c.mICE();
    auto ice = [&] { return c.Snapshot().ICE.value_or(std::vector<std::string>{}); };
    using L = std::vector<std::string>;
    // An Error tests true when it holds a failure, so EXPECT_FALSE means the call succeeded.
    EXPECT_FALSE(m.Add("stun://a"));
    EXPECT_FALSE(m.Add("stun://b"));
    // The ICE list accepts duplicates, giving a, b, a. Remove then drops both copies of a and
    // leaves b, and removing an absent address is no error.
    EXPECT_FALSE(m.Add("stun://a"));
    EXPECT_EQ(ice(), (L{"stun://a", "stun://b", "stun://a"}));
    EXPECT_FALSE(m.Remove("stun://a"));
    EXPECT_EQ(ice(), (L{"stun://b"}));
    EXPECT_FALSE(m.Remove("stun://zz"));
    // With one entry left, 0 is the sole valid index. Indexes below or beyond the list change
    // nothing and still report success.
    for (std::int64_t i : {-1, 1, 5})
        EXPECT_FALSE(m.Set(i, "stun://x"));
    EXPECT_EQ(ice(), (L{"stun://b"}));
    EXPECT_FALSE(m.Set(0, "stun://c"));
    EXPECT_EQ(ice(), (L{"stun://c"}));
    EXPECT_FALSE(m.Reset({"turn://d", "turn://e"}));
    EXPECT_EQ(ice(), (L{"turn://d", "turn://e"}));
}

TEST(LiveConfig, PeerManagerStopped) {
    Config c(initial());
    FakeDevice dev(c);
    auto m = c.mPeer(dev);
    EXPECT_FALSE(m.Add(peer(kA, "first")));
    EXPECT_FALSE(m.Add(peer(kB, "other")));
    // Adding a key already in the list replaces that entry in place, so "second" takes the first
    // position, ahead of kB, and is not appended.
    EXPECT_FALSE(m.Add(peer(kA, "second")));
    EXPECT_EQ(pubkeys(c), (std::vector<std::string>{kA + ":second", kB + ":other"}));
    // Peers are matched by key alone; the different name does not prevent the removal.
    EXPECT_FALSE(m.Remove(peer(kA, "ignored")));
    EXPECT_EQ(pubkeys(c), (std::vector<std::string>{kB + ":other"}));
    EXPECT_TRUE(dev.sent.empty()); // nothing reaches a device that is not running
}

TEST(LiveConfig, PeerManagerRunning) {
    Config c(initial());
    FakeDevice dev(c);
    dev.running = true;
    auto m = c.mPeer(dev);
    auto p = peer(kA, "x");
    EXPECT_FALSE(m.Add(p));
    // Set after the Add has succeeded, so just the removal fails. The peer is gone from the list
    // all the same, because the device's refusal is returned without undoing the edit.
    dev.setErr = base::Error::New("engine says no");
    EXPECT_EQ(m.Remove(p).Text(), "engine says no");
    EXPECT_TRUE(pubkeys(c).empty()); // the list change stays
    ASSERT_EQ(dev.sent.size(), 2u);
    // An added peer is sent as its full text, starting with the key in hex. A removal sends only
    // the key line and remove=true.
    EXPECT_EQ(dev.sent[0], p.String());
    EXPECT_EQ(dev.sent[0].rfind("public_key=" + oxa::config::Base64ToHex(kA) + "\n", 0), 0u);
    EXPECT_EQ(dev.sent[1], "public_key=" + oxa::config::Base64ToHex(kA) + "\nremove=true\n");
    // A 64-character key is taken as hex already.
    EXPECT_EQ(vpn::config::file::PeerManager::removeText(peer(std::string(64, 'A'), "")),
              "public_key=" + std::string(64, 'A') + "\nremove=true\n");
}

TEST(LiveConfig, LinkManager) {
    Config c(initial());
    FakeDevice dev(c);
    auto m = c.mLinker(dev);
    EXPECT_FALSE(m.Add("http://127.0.0.1:9/#a"));
    // A duplicate link is refused before the device hears of it, so added stays at one entry.
    // Unlike peer edits, link edits reach this device although it is not running.
    EXPECT_EQ(m.Add("http://127.0.0.1:9/#a").Text(), "重复了");
    EXPECT_EQ(dev.added.size(), 1u);
    dev.lksErr = base::Error::New("lks failed");
    // The device's error is returned, yet the link has already been stored. The removal below
    // behaves alike: it reports the failure and the link is still gone from the list.
    EXPECT_EQ(m.Add("ws://relay.test/").Text(), "lks failed");
    EXPECT_EQ(c.Linkers(), (std::vector<std::string>{"http://127.0.0.1:9/#a", "ws://relay.test/"}));
    EXPECT_EQ(m.Remove("http://127.0.0.1:9/#a").Text(), "lks failed");
    EXPECT_EQ(c.Linkers(), (std::vector<std::string>{"ws://relay.test/"}));
    EXPECT_EQ(dev.removed, (std::vector<std::string>{"http://127.0.0.1:9/#a"}));
}

TEST(LiveConfig, GetPeerSeesTheCurrentPeerList) {
    auto node = wireguard::StaticIdentity::FromPrivate(crypto::GeneratePrivateKey());
    auto caller = wireguard::StaticIdentity::FromPrivate(crypto::GeneratePrivateKey());
    oxa::config::Config rec;
    // The initiation below is made for this node's public key, so the Config must hold the
    // matching private key to learn who the caller is.
    rec.Key = base::EncodeBase64(node.privateKey.span());
    Config c(rec);
    wireguard::Handshake hs(caller, node.publicKey);
    auto b = hs.CreateInitiation(caller, 1,
                                 wireguard::Tai64n::FromTime(std::chrono::system_clock::now()))
                 ->Encode();
    std::vector<std::uint8_t> msg(b.begin(), b.end());
    // The same bytes are presented twice. Nothing but the peer list changes in between, so the
    // second answer shows that the lookup uses the current list and not one kept from the start.
    EXPECT_FALSE(c.GetPeer(msg));
    FakeDevice dev(c);
    EXPECT_FALSE(c.mPeer(dev).Add(peer(base::EncodeBase64(caller.publicKey), "in")));
    auto got = c.GetPeer(msg);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Name, "in");
}
