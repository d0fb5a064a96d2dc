/*
 * Checks the status report that a Config assembles from its own record and a device. A stopped
 * device contributes no engine figures, while a running one supplies text whose counters are
 * matched to the configured peers by key. Links are reported in configuration order, using the
 * device's linker table where it has a linker and the address itself otherwise. The last test
 * covers errors from the device, its text and a link address.
 */
#include "vpn/config/file/config.h"

#include "config/keytext.h"

#include <gtest/gtest.h>

using namespace oxa;
using vpn::config::file::Config;

namespace {
// Keys of the captured wireguard-go text in tests/pkg/wguser/testdata.
const std::string kPeerKnown = "YNcS4zbTrXB6PSJHCXidYczCH2pGQQCwXmcfUoeqZ0I=";
const std::string kPeerUnknown = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";
const std::string kNodeKey = "YCm6LYMvc/GBKlFS6z1TcS1i1VugspbPQbauvZ/xeWY=";

// Builds engine text for one peer, kPeerKnown, with its keys in hex where the configuration has
// base64. The nanoseconds are a parameter because a value of 0 is a case of its own.
std::string getText(const std::string &nsec) {
    return "private_key=" + oxa::config::Base64ToHex(kNodeKey) +
           "\nlisten_port=51820\npublic_key=" + oxa::config::Base64ToHex(kPeerKnown) +
           "\nendpoint=127.0.0.1:3\nlast_handshake_time_sec=1797336032\n"
           "last_handshake_time_nsec=" +
           nsec + "\ntx_bytes=584\nrx_bytes=348\nerrno=0\n\n";
}

struct FakeLinker : vpn::linker::Linker {
    base::Error Connect() override { return {}; }
    base::Error Disconnect() override { return {}; }
    vpn::linker::Status Status() const override {
        return {"http://127.0.0.1:9/#pub", "pub", true, ""};
    }
};

class FakeDevice : public vpn::config::Device {
  public:
    explicit FakeDevice(Config &c) : cfg(c) {}
    base::Result<std::string> IpcGet() override {
        // Counted before any error is returned, so a test can prove that the engine was not asked
        // at all.
        ++gets;
        cfg.Snapshot(); // would deadlock if the status held the configuration lock
        if (err)
            return err;
        return text;
    }
    base::Error IpcSet(std::string_view) override { return {}; }
    vpn::config::LinkerTable Linkers() override {
        cfg.Snapshot();
        return table;
    }
    bool Running() const override { return running; }
    Config &cfg;
    bool running = false;
    int gets = 0;
    std::string text;
    base::Error err;
    vpn::config::LinkerTable table;
};

oxa::config::Config node() {
    oxa::config::Config c;
    c.Key = kNodeKey;
    c.NAT = {{"100.64.0.1/10", "fdd9:f800::1/24"}};
    return c;
}
} // namespace

TEST(Status, StoppedDevice) {
    Config c(node());
    FakeDevice dev(c);
    auto st = c.Status(dev);
    ASSERT_TRUE(st.ok()) << st.err().Text();
    EXPECT_FALSE(st->Running);
    EXPECT_EQ(st->Tun, "oxa-vpn");
    // Public key of the fixture's private key, as wireguard-go derived it.
    EXPECT_EQ(st->Pubkey, pkg::wgtypes::Key{node().Pubkey()}.String());
    // Guards the comparison above: two all-zero keys would also be equal.
    EXPECT_NE(st->Pubkey, pkg::wgtypes::Key{}.String());
    // These lists were never set in the record, yet the report must hold them as present and
    // empty, not as absent.
    for (const auto *l : {&st->Link, &st->Route, &st->ICE}) {
        ASSERT_TRUE(*l);
        EXPECT_TRUE((*l)->empty());
    }
    EXPECT_EQ(st->NAT->size(), 2u);
    EXPECT_TRUE(st->Linker.empty());
    EXPECT_TRUE(st->Peer.empty());
    EXPECT_EQ(st->ICETags.size(), 3u);
    EXPECT_EQ(dev.gets, 0);
}

TEST(Status, RunningDeviceFiguresAndLinkers) {
    Config c(node());
    c.UpdateConfig([](oxa::config::Config &r) {
        oxa::config::Peer a, b;
        a.Pubkey = kPeerKnown;
        b.Pubkey = kPeerUnknown;
        r.Peer = {{a, b}};
        r.Link = {{"http://127.0.0.1:9/#pub", "ws://relay.test/x#ep%201", "https://h.test/"}};
    });
    FakeDevice dev(c);
    dev.running = true;
    dev.text = getText("225470941");
    dev.table["http://127.0.0.1:9/#pub"] = std::make_shared<FakeLinker>();
    // Listed in the table but without a linker, which must be reported like an address the table
    // lacks.
    dev.table["https://h.test/"] = nullptr;
    auto st = c.Status(dev);
    ASSERT_TRUE(st.ok()) << st.err().Text();
    ASSERT_EQ(st->Peer.size(), 2u);
    EXPECT_EQ(st->Peer[0].Endpoint, "127.0.0.1:3");
    ASSERT_TRUE(st->Peer[0].LastHandshakeTime);
    // Seconds and nanoseconds join into one count: 1797336032 * 1000000000 + 225470941.
    EXPECT_EQ(st->Peer[0].LastHandshakeTime->time_since_epoch().count(), 1797336032225470941LL);
    EXPECT_EQ(st->Peer[0].ReceiveBytes, 348);
    EXPECT_EQ(st->Peer[0].TransmitBytes, 584);
    // The engine text does not mention this peer, so it stays in the report with empty figures.
    EXPECT_EQ(st->Peer[1].Endpoint, "");
    EXPECT_FALSE(st->Peer[1].LastHandshakeTime);
    EXPECT_EQ(st->Peer[1].ReceiveBytes, 0);
    ASSERT_EQ(st->Linker.size(), 3u);
    EXPECT_EQ(st->Linker[0], (vpn::linker::Status{"http://127.0.0.1:9/#pub", "pub", true, ""}));
    // With no linker to ask, the endpoint comes from the part after #, percent-decoded: ep%201
    // becomes "ep 1". Running is false.
    EXPECT_EQ(st->Linker[1], (vpn::linker::Status{"ws://relay.test/x#ep%201", "ep 1", false, ""}));
    EXPECT_EQ(st->Linker[2], (vpn::linker::Status{"https://h.test/", "", false, ""}));

    // Nanoseconds of exactly 0 mean no handshake time.
    dev.text = getText("0");
    // The seconds are still 1797336032 here, so the nanosecond field alone decides.
    EXPECT_FALSE(c.Status(dev)->Peer[0].LastHandshakeTime);
}

TEST(Status, FailuresEndTheCall) {
    Config c(node());
    FakeDevice dev(c);
    dev.running = true;
    dev.err = base::Error::New("ipc down");
    EXPECT_EQ(c.Status(dev).err().Text(), "ipc down");
    // Cleared so that the next call gets past IpcGet and reaches the malformed text, whose line
    // has two equal signs.
    dev.err = {};
    dev.text = "listen_port=1=2\n";
    EXPECT_EQ(c.Status(dev).err().Text(), "wguser: invalid key=value pair: \"listen_port=1=2\"");
    // Stopping the device keeps the malformed text from being read, leaving the bad link as the
    // cause of the failure.
    dev.running = false;
    c.UpdateConfig([](oxa::config::Config &r) { r.Link = {{":bad"}}; });
    EXPECT_EQ(c.Status(dev).err().Text().rfind("parse \":bad\"", 0), 0u);
}
