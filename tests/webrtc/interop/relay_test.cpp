// Two of the stack's peer connections under the "relay" policy through coturn on
// loopback: only relayed candidates are gathered, the tunnel's channel opens through the
// allocation and messages of both sizes cross it both ways.
#include "pair.h"
#include "webrtc/ice/interop/coturn.h"

namespace oxa::webrtc::test {
namespace {

TEST(Relay, TunnelChannelOpensThroughTurnWithRelayPolicy) {
    ASSERT_EQ(access(ice::test::kTurnserver, X_OK), 0)
        << ice::test::kTurnserver << " is missing: coturn is installed by scripts/bootstrap";
    ice::test::Coturn turn;
    ASSERT_TRUE(turn.error.empty()) << turn.error;
    Configuration c;
    c.iceTransportPolicy = ICETransportPolicy::Relay;
    c.iceServers.push_back({{"turn:127.0.0.1:" + std::to_string(turn.port)}, "test", "secret"});
    Pair p(Loopback(), c);
    auto ch = p.a.pc->CreateDataChannel("oxa-vpn", TunnelInit()).value();
    p.Watch(p.a, ch);
    p.Negotiate();
    ASSERT_TRUE(p.Wait([&] { return p.a.opens == 1 && p.b.opens == 1; }, 30s)) << turn.Log();
    p.Locked([&] {
        for (auto *s : {&p.a, &p.b})
            for (auto &cand : s->outbox)
                EXPECT_NE(cand.candidate.find(" typ relay"), std::string::npos) << cand.candidate;
    });
    // The relay's address is what each side sees of the other.
    auto r = p.a.pc->SelectedRemote();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->address, "127.0.0.1");
    EXPECT_GE(r->port, turn.relayMin);
    EXPECT_LT(r->port, turn.relayMin + ice::test::Coturn::kRelayPorts);

    auto theirs = p.Locked([&] { return p.b.remote.at(0); });
    // One message in flight at a time: a burst could overrun coturn's buffers, and with no
    // retransmission the channel would rightly lose it.
    constexpr int kEach = 20;
    for (int i = 0; i < kEach; i++)
        for (std::size_t n : {1200, 2368}) {
            const std::vector<std::uint8_t> m(n, std::uint8_t(i));
            auto had = p.Locked([&] { return p.b.messages.size(); });
            ASSERT_FALSE(ch->Send(m));
            ASSERT_TRUE(p.Wait([&] { return p.b.messages.size() == had + 1; })) << i;
            ASSERT_FALSE(theirs->Send(m));
            ASSERT_TRUE(p.Wait([&] { return p.a.messages.size() == had + 1; })) << i;
            p.Locked([&] {
                EXPECT_EQ(p.b.messages.back().data, m);
                EXPECT_EQ(p.a.messages.back().data, m);
            });
        }
}

} // namespace
} // namespace oxa::webrtc::test
