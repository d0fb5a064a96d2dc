/*
 * Drives a SessionState over in-memory transports: one end of a MemConn pair as the WebSocket, a
 * recording data channel, and fake peer connections. The first test installs transports one by one
 * and watches where sendOverTransports puts a packet; the second checks what replacePC and
 * ClearSrc close. Both store transports straight into the session's slots, so no signalling has to
 * run first.
 */
#include "whip/session.h"

#include "memconn.h"
#include "webrtc/fake/fake.h"
#include "wireguard/conn.h"

#include <gtest/gtest.h>

using namespace oxa;
using namespace oxa::whip;
using namespace oxa::whip::test;

namespace {

// A channel that records what it was asked to send.
class RecordingChannel : public webrtc::DataChannel {
  public:
    std::string Label() const override { return "oxa-vpn"; }
    webrtc::DataChannelState ReadyState() const override { return webrtc::DataChannelState::Open; }
    void OnOpen(std::function<void()>) override {}
    void OnClose(std::function<void()>) override {}
    void OnMessage(std::function<void(webrtc::Message)>) override {}
    base::Error Send(std::span<const std::uint8_t> d) override {
        sent.emplace_back(d.begin(), d.end());
        return {};
    }
    base::Error SendText(std::string_view) override { return base::Error::New("unused"); }
    void Close() override {}
    std::vector<Bytes> sent;
};

} // namespace

TEST(SessionState, SendPrefersTheChannelThenTheWebSocket) {
    SessionState s(std::nullopt);
    const Bytes pkt = B("packet");
    // The result has two layers: an empty optional means no transport took the packet, a filled
    // one holds the send's error, which is false on success. An empty packet yields ErrNetClosed
    // even before any transport exists.
    EXPECT_TRUE(base::Is(*s.sendOverTransports({}, true), wireguard::ErrNetClosed));
    EXPECT_FALSE(s.sendOverTransports(pkt, true).has_value()) << "no transport yet";

    std::shared_ptr<MemConn> local, remote;
    std::tie(local, remote) = MemPair();
    s.conn.store(local);
    EXPECT_FALSE(s.sendOverTransports(pkt, false).has_value()) << "the WebSocket is not allowed";
    // Reading on its own thread lets the send finish even if it has to wait for its reader. A
    // failed ASSERT leaves only this lambda, so the join still returns.
    std::thread reader([&] {
        auto m = remote->Read(base::Background());
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(m->type, MessageType::Binary);
        EXPECT_EQ(B(m->data), pkt);
    });
    auto r = s.sendOverTransports(pkt, true);
    reader.join();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);

    auto ch = std::make_shared<RecordingChannel>();
    s.dc.store(ch);
    // The WebSocket is still stored but not allowed here, so success means the channel carried the
    // packet.
    r = s.sendOverTransports(pkt, false);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    EXPECT_EQ(ch->sent, std::vector<Bytes>{pkt});
}

TEST(SessionState, ClearSrcClosesConnectionThenWebSocket) {
    webrtc::fake::Api api;
    SessionState s(std::nullopt);
    auto first = *api.NewPeerConnection({});
    auto second = *api.NewPeerConnection({});
    s.replacePC(first);
    s.replacePC(second);
    EXPECT_EQ(first->ConnectionState(), webrtc::PeerConnectionState::Closed) << "replaced";
    EXPECT_EQ(second->ConnectionState(), webrtc::PeerConnectionState::New);

    std::shared_ptr<MemConn> local, remote;
    std::tie(local, remote) = MemPair();
    s.conn.store(local);
    s.ClearSrc();
    EXPECT_EQ(second->ConnectionState(), webrtc::PeerConnectionState::Closed);
    EXPECT_FALSE(s.pc.load());
    EXPECT_FALSE(s.conn.load());
    // The test's own pointer keeps the connection readable after the session's slot is emptied.
    ASSERT_TRUE(local->Closed());
    EXPECT_EQ(local->Closed()->code, kCloseNormal);
    EXPECT_EQ(local->Closed()->reason, "clear src");
    s.ClearSrc(); // nothing left to tear down
}
