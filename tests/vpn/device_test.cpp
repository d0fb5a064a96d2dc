#include "vpn/device.h"

#include <gtest/gtest.h>

using namespace oxa;

namespace {
struct FakeLinker : vpn::linker::Linker {
    FakeLinker(std::string s, std::string l, std::string e) : scheme(s), link(l), endpoint(e) {}
    base::Error Connect() override { return {}; }
    base::Error Disconnect() override {
        ++disconnects;
        return base::Error::New("disconnected " + link);
    }
    vpn::linker::Status Status() const override { return {link, endpoint, false, ""}; }
    std::string scheme, link, endpoint;
    int disconnects = 0;
};

struct Fixture {
    vpn::config::file::Config cfg{oxa::config::Config{}};
    std::vector<std::shared_ptr<FakeLinker>> made;
    vpn::Device dev{cfg, [this](std::string_view s, const std::string &l, const std::string &e) {
                        auto f = std::make_shared<FakeLinker>(std::string(s), l, e);
                        made.push_back(f);
                        return f;
                    }};
};
} // namespace

TEST(Device, AddKeepsOneEntryPerAddress) {
    Fixture f;
    EXPECT_FALSE(f.dev.Running());
    EXPECT_FALSE(f.dev.Add("WSS://relay.test/l#ep1"));
    EXPECT_FALSE(f.dev.Add("WSS://relay.test/l#ep1"));
    EXPECT_FALSE(f.dev.Add("https://h.test/"));
    EXPECT_EQ(f.dev.Add(":bad").Text().rfind("parse", 0), 0u);
    ASSERT_EQ(f.made.size(), 1u);
    EXPECT_EQ(f.made[0]->scheme, "wss");
    EXPECT_EQ(f.made[0]->endpoint, "ep1");
    auto t = f.dev.Linkers();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t.at("https://h.test/"), nullptr); // listed without a linker
    EXPECT_FALSE(f.dev.IpcSet("x").Text().empty());
}

TEST(Device, LinkersCatchesUpOnlyWhenCountsDiffer) {
    Fixture f;
    f.cfg.UpdateConfig([](oxa::config::Config &r) { r.Link = {{"http://127.0.0.1:1/", ":bad"}}; });
    auto t = f.dev.Linkers();
    EXPECT_EQ(t.size(), 1u); // the bad address is skipped
    f.cfg.UpdateConfig([](oxa::config::Config &r) { r.Link = {{"http://127.0.0.1:2/"}}; });
    t = f.dev.Linkers(); // same count: nothing added, nothing removed
    EXPECT_EQ(t.count("http://127.0.0.1:1/"), 1u);
    EXPECT_EQ(t.count("http://127.0.0.1:2/"), 0u);
}

TEST(Device, RemoveDisconnects) {
    Fixture f;
    ASSERT_FALSE(f.dev.Add("http://127.0.0.1:1/"));
    EXPECT_FALSE(f.dev.Remove("http://127.0.0.1:404/"));
    EXPECT_EQ(f.dev.Remove("http://127.0.0.1:1/").Text(), "disconnected http://127.0.0.1:1/");
    EXPECT_EQ(f.made[0]->disconnects, 1);
    EXPECT_TRUE(f.dev.Linkers().empty());
}
