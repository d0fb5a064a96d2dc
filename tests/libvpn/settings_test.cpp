#include "libvpn/settings.h"

#include "base/b64.h"

#include <gtest/gtest.h>
#include <sodium.h>

using namespace oxa;
using namespace oxa::libvpn;

namespace {
class FakeDevice : public vpn::config::Device {
  public:
    base::Result<std::string> IpcGet() override { return std::string("errno=0\n\n"); }
    base::Error IpcSet(std::string_view) override { return {}; }
    vpn::config::LinkerTable Linkers() override { return {}; }
    bool Running() const override { return running; }
    bool running = false;
};

config::Config fresh() {
    config::Config c;
    std::array<std::uint8_t, 32> k;
    randombytes_buf(k.data(), k.size());
    c.Key = base::EncodeBase64(k);
    c.NAT = {{"100.64.0.1/10", "fdd9:f800::1/24"}};
    c.Route = {{"10.0.0.1/24"}};
    return c;
}

std::string run(const std::function<void()> &f) {
    return base::Catch(f).Text();
}
} // namespace

TEST(Settings, RefusalsComeFirstAndInOrder) {
    Manager m(fresh());
    FakeDevice dev;
    dev.running = true;
    const config::Config before = m.Snapshot();
    struct Case {
        const char *body;
        std::string err;
    } cases[] = {
        {R"({"Name":"n","Link":[],"ICE":[],"Peer":[]})", "不允许在运行时设置 Link"},
        {R"({"ICE":["stun://x"],"Peer":null,"Name":"n"})", "不允许在运行时设置 ICE"},
        {R"({"Peer":[]})", "不允许在运行时设置 Peer"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run([&] { setSettingsTry(m, dev, c.body); }), c.err);
    dev.running = false;
    struct Case2 {
        const char *body;
        std::string err;
    } stopped[] = {
        {R"({"Name":"n","Key":"AAAAAAAAAAAAAAAAAAAAAA=="})",
         "key parse failed. wgtypes: incorrect key size: 16"},
        {R"({"Key":"a!"})", "key parse failed. wgtypes: failed to parse base64-encoded key: "
                            "illegal base64 data at input byte 1"},
        {R"({"Route":["10.0.0.1/33"],"NAT":["x"]})", "parse route failed. x"},
        {R"({"Route":["10.0.0.1/33"]})", "parse route failed. 10.0.0.1/33"},
        {R"({"Port":65536})", ""},
        {R"({"Name":5})", ""},
        {R"([1])", ""},
        {"{\"Name\":\"a\"", ""},
    };
    for (const auto &c : stopped) {
        std::string e = run([&] { setSettingsTry(m, dev, c.body); });
        EXPECT_FALSE(e.empty()) << c.body;
        if (!c.err.empty()) {
            EXPECT_EQ(e, c.err) << c.body;
        }
    }
    EXPECT_EQ(m.Snapshot(), before); // nothing changed
}

TEST(Settings, MergeAbsentNullAndEmpty) {
    Manager m(fresh());
    FakeDevice dev;
    dev.running = true;
    EXPECT_EQ(run([&] { setSettingsTry(m, dev, R"({"Name":"only","VTun":true})"); }), "");
    dev.running = false;
    EXPECT_EQ(run([&] { setSettingsTry(m, dev, R"({"Route":null,"Tun":"wg9","Port":7})"); }), "");
    auto c = m.Snapshot();
    EXPECT_EQ(c.Name, "only");
    EXPECT_TRUE(c.VTun);
    EXPECT_EQ(c.Tun, "wg9");
    EXPECT_EQ(c.Port, 7);
    EXPECT_EQ(c.Route, (config::StringList{{"10.0.0.1/24"}}));
    EXPECT_EQ(run([&] {
                  setSettingsTry(m, dev,
                                 R"({"route":[],"Peer":[{"Name":"p"}],"Link":["http://h:1/"]})");
              }),
              "");
    c = m.Snapshot();
    EXPECT_EQ(c.Route, (config::StringList{std::vector<std::string>{}}));
    ASSERT_TRUE(c.Peer);
    EXPECT_EQ(c.Peer->at(0).Name, "p");
    EXPECT_EQ(c.Link, (config::StringList{{"http://h:1/"}}));
    EXPECT_EQ(routeJSONTry(m, dev), R"(["100.64.0.1/10","fdd9:f800::1/24"])");
    m.UpdateConfig([](config::Config &r) { r.NAT.reset(); });
    EXPECT_EQ(routeJSONTry(m, dev), "null");
    EXPECT_EQ(natNextIPsJSONTry(m, dev), "[]");
}

TEST(Settings, ShareRowsBetweenTwoNodes) {
    Manager a(fresh()), b(fresh());
    FakeDevice dev;
    std::string bPub = pkg::wgtypes::Key{b.Snapshot().Pubkey()}.String();
    std::string aPub = pkg::wgtypes::Key{a.Snapshot().Pubkey()}.String();
    std::string code;
    ASSERT_EQ(run([&] {
                  code = sharePeerTry(a, dev,
                                      R"({"Name":"a","Pubkey":")" + bPub +
                                          R"(","WHIP":["wss://a.test/"]})");
              }),
              "");
    std::string json;
    ASSERT_EQ(run([&] { json = readShareTry(b, dev, code); }), "");
    auto p = base::json::DecodeAs<config::Peer>(json);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->Pubkey, aPub);
    EXPECT_EQ(p->Name, "a");
    EXPECT_FALSE(run([&] { readShareTry(a, dev, code); }).empty());
    EXPECT_EQ(run([&] { sharePeerTry(a, dev, R"({"Pubkey":""})"); }),
              "wgtypes: incorrect key size: 0");
}
