// The byte stream over binary messages carries a yamux session, as a relay link does, and
// reports how the link ended.
#include "fixture.h"
#include "yamux/yamux.h"

#include <future>

namespace oxa::websocket::testing {
namespace {

using base::Background;

struct Link {
    std::shared_ptr<yamux::Session> node, relay; // node accepts streams, relay opens them
    std::shared_ptr<Conn> nodeWs, relayWs;
};

Link startLink(Server &srv, const base::Context &nodeCtx) {
    auto p = Connect(srv);
    Link l;
    l.nodeWs = p.client;
    l.relayWs = p.server;
    auto ex = asio::Io().get_executor();
    l.node = yamux::Session::Server(yamux::NewAsioTransport(NetConn(nodeCtx, p.client)), ex);
    l.relay = yamux::Session::Client(yamux::NewAsioTransport(NetConn(Background(), p.server)), ex);
    return l;
}

TEST(NetConn, CarriesAYamuxSessionUntilItsContextEnds) {
    Server srv;
    { auto warm = Connect(srv); }
    const std::size_t fds = OpenDescriptors();
    {
        auto [ctx, cancel] = base::WithCancel(Background());
        auto l = startLink(srv, ctx);
        auto served = std::async(std::launch::async, [&] {
            auto s = l.node->Accept();
            if (!s.ok())
                return std::string("accept: ") + s.err().Text();
            // Echo in pieces smaller than the messages, so reads span message boundaries.
            std::string got(300000, '\0');
            std::size_t off = 0;
            while (off < got.size()) {
                boost::system::error_code ec;
                off += (*s)->read_some(
                    net::buffer(got.data() + off, std::min<std::size_t>(1000, got.size() - off)),
                    ec);
                if (ec)
                    return ec.message();
            }
            net::write(**s, net::buffer(got));
            return std::string("ok");
        });
        auto s = l.relay->Open();
        ASSERT_TRUE(s.ok());
        std::string data(300000, '\0');
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = char(i * 7 % 251);
        net::write(**s, net::buffer(data));
        std::string back(data.size(), '\0');
        net::read(**s, net::buffer(back));
        EXPECT_EQ(served.get(), "ok");
        EXPECT_TRUE(back == data);
        EXPECT_TRUE(l.node->Ping().ok());

        cancel(); // the link's context ends: both sessions go down
        auto a = l.node->Accept();
        EXPECT_FALSE(a.ok());
        EXPECT_FALSE(l.relay->Accept().ok());
        // The sessions closed their streams; a close of our own returns once that is over.
        l.nodeWs->Close(kStatusNormalClosure, "");
        l.relayWs->Close(kStatusNormalClosure, "");
    }
    EXPECT_EQ(OpenDescriptors(), fds);
}

// The relay refusing the link with a status: the session ends, and the status is there to
// be read from the connection; 1000 is a plain end of stream.
TEST(NetConn, ThePeersCloseStatusEndsTheSession) {
    struct Case {
        int code;
        std::string reason;
        bool eof;
    } cases[] = {{4401, "unauthorized", false}, {kStatusNormalClosure, "", true}};
    for (auto &tc : cases) {
        Server srv;
        auto p = Connect(srv);
        ASSERT_TRUE(p.client && p.server);
        auto node = yamux::Session::Server(yamux::NewAsioTransport(NetConn(Background(), p.client)),
                                           asio::Io().get_executor());
        EXPECT_FALSE(p.server->Close(tc.code, tc.reason));
        auto a = node->Accept();
        ASSERT_FALSE(a.ok());
        EXPECT_EQ(a.err() == yamux::ErrEOF, tc.eof) << a.err().Text();
        EXPECT_EQ(p.client->PeerClose(), (CloseStatus{tc.code, tc.reason}));
    }
}

// A peer may send a whole yamux frame (up to its 256 KiB window) as one message: the byte
// stream takes messages of any length, in order, not just what a whole-message read takes.
TEST(NetConn, MessagesLongerThanAWholeReadTakesCarryOn) {
    Server srv;
    auto p = Connect(srv);
    ASSERT_TRUE(p.client && p.server);
    NetConn nc(Background(), p.client);
    std::string big(kReadLimit * 8 + 12, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 % 251);
    for (const std::string &m : {big, std::string("tail")})
        ASSERT_FALSE(p.server->Write(Background(), MessageType::Binary, m));
    std::string got(big.size() + 4, '\0');
    std::promise<boost::system::error_code> done;
    net::async_read(nc, net::buffer(got),
                    [&](boost::system::error_code e, std::size_t) { done.set_value(e); });
    EXPECT_FALSE(done.get_future().get());
    EXPECT_TRUE(got == big + "tail");
    EXPECT_FALSE(p.client->PeerClose());
}

TEST(NetConn, ATextMessageIsRefusedWith1003) {
    Server srv;
    auto p = Connect(srv);
    ASSERT_TRUE(p.client && p.server);
    NetConn nc(Background(), p.client);
    EXPECT_FALSE(p.server->Write(Background(), MessageType::Text, "not bytes"));
    char b[16];
    boost::system::error_code ec;
    std::promise<boost::system::error_code> done;
    nc.async_read_some(net::buffer(b),
                       [&](boost::system::error_code e, std::size_t) { done.set_value(e); });
    EXPECT_TRUE(done.get_future().get());
    auto r = p.server->Read(Background());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CloseStatusOf(r.err()),
              (CloseStatus{kStatusUnsupportedData, "expected binary message"}));
    (void)ec;
}

} // namespace
} // namespace oxa::websocket::testing
