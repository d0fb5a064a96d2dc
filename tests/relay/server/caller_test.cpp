// Callers competing for a node's places through the relay: connections that open and say
// nothing, one address that opens many, and a node that sends large link messages.
#include "relay/server/relay.h"

#include "node.h"
#include "yamux/frame.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

namespace oxa::relay::server {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using testing::Node;
using testing::NodeOptions;

// A WebSocket caller on a raw socket from an address of its own (all of 127.0.0.0/8 is
// loopback), so that tests choose both its source and when it speaks.
class RawCaller {
  public:
    RawCaller(std::uint16_t port, const std::string &from, const std::string &node)
        : s_(asio::Io()) {
        s_.open(tcp::v4());
        s_.bind(tcp::endpoint(net::ip::make_address(from), 0));
        s_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        // "close": a refusal ends the connection, so its whole answer is what was read.
        net::write(s_, net::buffer("GET /" + node +
                                   "/whip HTTP/1.1\r\nHost: relay.test\r\n"
                                   "Connection: Upgrade, close\r\nUpgrade: websocket\r\n"
                                   "Sec-WebSocket-Version: 13\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                   "Sec-WebSocket-Protocol: oxa-vpn\r\n\r\n"));
        readUntil("\r\n\r\n");
        status = got_.substr(0, got_.find("\r\n"));
        if (status != "HTTP/1.1 101 Switching Protocols")
            readUntil({}); // to the end: the refusal's body
    }

    // Sends a message and waits for the node's echo of it (reversed), which comes only
    // after the relay has passed it on.
    void Say(const std::string &m) {
        ASSERT_LT(m.size(), 126u);
        std::string f = {char(0x82), char(0x80 | m.size()), 1, 2, 3, 4};
        for (std::size_t i = 0; i < m.size(); ++i)
            f += char(m[i] ^ f[2 + i % 4]);
        net::write(s_, net::buffer(f));
        ASSERT_TRUE(readUntil(std::string(m.rbegin(), m.rend())));
    }
    // Reads until the relay ends the connection.
    void WaitEnded() { readUntil({}); }
    std::string Body() const { return got_.substr(got_.find("\r\n\r\n") + 4); }

    std::string status;

  private:
    // Reads until `want` has arrived (true) or the connection ends (false).
    bool readUntil(const std::string &want) {
        char buf[4096];
        while (want.empty() || got_.find(want) == std::string::npos) {
            boost::system::error_code ec;
            got_.append(buf, s_.read_some(net::buffer(buf), ec));
            if (ec)
                return false;
        }
        return true;
    }

    tcp::socket s_;
    std::string got_;
};

class CallerTest : public ::testing::Test {
  protected:
    void start(Options o = {}) {
        auto r = Relay::Start(std::move(o));
        ASSERT_TRUE(r.ok()) << r.err().Text();
        relay = std::move(r).value();
        node = std::make_unique<Node>(
            NodeOptions{fmt::format("ws://127.0.0.1:{}/link/n", relay->Port()), {}, nullptr});
        ASSERT_TRUE(node->linked) << node->dialErr.Text();
    }
    std::unique_ptr<RawCaller> call(const std::string &from) {
        return std::make_unique<RawCaller>(relay->Port(), from, "n");
    }

    std::unique_ptr<Relay> relay;
    std::unique_ptr<Node> node;
};

// More silent connections than the node has places, from few enough addresses that none
// reaches its share: each newcomer takes the place of the oldest, and a caller that speaks
// gets through.
TEST_F(CallerTest, SilentCallersCannotKeepARealOneOut) {
    start();
    std::vector<std::unique_ptr<RawCaller>> silent;
    for (int i = 0; i < 200; ++i) {
        silent.push_back(call(fmt::format("127.0.0.{}", 2 + i % 8)));
        ASSERT_EQ(silent.back()->status, "HTTP/1.1 101 Switching Protocols")
            << i << ": " << silent.back()->Body();
    }
    silent.front()->WaitEnded(); // gave its place away

    websocket::DialOptions d;
    d.subprotocols = {"oxa-vpn"};
    auto c = websocket::Dial(base::Background(),
                             fmt::format("ws://127.0.0.1:{}/n/whip", relay->Port()), d);
    ASSERT_TRUE(c.ok()) << c.err().Text();
    auto greeting = (*c)->Read(base::Background());
    ASSERT_TRUE(greeting.ok()) << greeting.err().Text();
    ASSERT_FALSE((*c)->Write(base::Background(), websocket::MessageType::Binary, "initiation"));
    auto back = (*c)->Read(base::Background());
    ASSERT_TRUE(back.ok()) << back.err().Text();
    EXPECT_EQ(back->data, "noitaitini");
}

// The same over the whole relay: connections that never send a request (no node named,
// nothing to evict at a node) fill every place, yet each newcomer ends the oldest of them;
// a real caller gets through and, once it has spoken, keeps its connection.
TEST_F(CallerTest, IdleConnectionsCannotFillTheRelay) {
    Options o;
    o.maxCallers = 8;
    o.requestTimeout = std::chrono::minutes(5); // only a newcomer ends an idle connection
    start(o);
    std::vector<std::unique_ptr<tcp::socket>> idle;
    auto open = [&](int i) { // each from an address of its own, far from its share
        auto s = std::make_unique<tcp::socket>(asio::Io());
        s->open(tcp::v4());
        s->bind({net::ip::make_address(fmt::format("127.0.1.{}", i)), 0});
        s->connect({net::ip::make_address("127.0.0.1"), relay->Port()});
        idle.push_back(std::move(s));
    };
    auto ended = [](tcp::socket &s) {
        // Bounded, so that a connection left open fails the test instead of hanging it.
        timeval bound{10, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        char c;
        boost::system::error_code ec;
        s.read_some(net::buffer(&c, 1), ec);
        return ec == net::error::eof || ec == net::error::connection_reset;
    };
    for (int i = 0; i < 10; ++i)
        open(i);
    EXPECT_TRUE(ended(*idle[0]));
    EXPECT_TRUE(ended(*idle[1]));

    websocket::DialOptions d;
    d.subprotocols = {"oxa-vpn"};
    auto c = websocket::Dial(base::Background(),
                             fmt::format("ws://127.0.0.1:{}/n/whip", relay->Port()), d);
    ASSERT_TRUE(c.ok()) << c.err().Text();
    ASSERT_TRUE((*c)->Read(base::Background()).ok()); // the node's greeting
    ASSERT_FALSE((*c)->Write(base::Background(), websocket::MessageType::Binary, "initiation"));
    ASSERT_TRUE((*c)->Read(base::Background()).ok());
    for (int i = 10; i < 20; ++i)
        open(i);
    EXPECT_TRUE(ended(*idle[11]));
    ASSERT_FALSE((*c)->Write(base::Background(), websocket::MessageType::Binary, "still here"));
    auto back = (*c)->Read(base::Background());
    ASSERT_TRUE(back.ok()) << back.err().Text();
    EXPECT_EQ(back->data, "ereh llits");
}

// Callers that speak keep their places: a newcomer is refused once its address has its
// share, or once the node is full of callers that have spoken.
TEST_F(CallerTest, CallersThatSpeakKeepTheirPlacesWithinTheirAddressShare) {
    Options o;
    o.callersPerNode = 4;
    o.callersPerSource = 2;
    start(std::move(o));
    auto a1 = call("127.0.0.2"), a2 = call("127.0.0.2");
    a1->Say("a1");
    a2->Say("a2");
    auto a3 = call("127.0.0.2");
    EXPECT_EQ(a3->status, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(a3->Body(), "oxa-relay: node \"n\" has as many callers from this address as it "
                          "takes\n");
    auto b1 = call("127.0.0.3"), c1 = call("127.0.0.4");
    c1->Say("c1");
    auto d1 = call("127.0.0.5"); // the node is full: b1, silent, gives way
    EXPECT_EQ(d1->status, "HTTP/1.1 101 Switching Protocols");
    b1->WaitEnded();
    d1->Say("d1");
    auto e1 = call("127.0.0.6");
    EXPECT_EQ(e1->status, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(e1->Body(), "oxa-relay: node \"n\" is busy\n");
    a1->Say("a1 still here");
}

// A node may send more than a whole-message read takes (a yamux frame up to its stream's
// 256 KiB window) in one link message: it reaches its caller, and the other callers stay.
TEST_F(CallerTest, ALargeLinkMessageReachesItsCallerAndTheOthersStay) {
    start();
    websocket::DialOptions d;
    d.subprotocols = {"oxa-vpn"};
    std::vector<std::shared_ptr<websocket::Conn>> callers;
    for (int i = 0; i < 2; ++i) {
        auto c = websocket::Dial(base::Background(),
                                 fmt::format("ws://127.0.0.1:{}/n/whip", relay->Port()), d);
        ASSERT_TRUE(c.ok()) << c.err().Text();
        ASSERT_TRUE((*c)->Read(base::Background()).ok()); // the greeting
        callers.push_back(*c);
    }
    // Four WebSocket messages for the first caller (the relay opened its stream first: yamux
    // id 1) in one data frame of about 120 KiB, sent as one link message.
    const std::string payload(30000, 'x');
    std::string frames;
    for (int i = 0; i < 4; ++i)
        frames += std::string{char(0x82), 126, char(30000 >> 8), char(30000 & 0xff)} + payload;
    yamux::Header h;
    h.streamID = 1;
    h.length = std::uint32_t(frames.size());
    const auto hdr = yamux::Encode(h);
    std::string message(reinterpret_cast<const char *>(hdr.data()), hdr.size());
    message += frames;
    ASSERT_GT(message.size(), websocket::kReadLimit);
    ASSERT_FALSE(node->conn->Write(base::Background(), websocket::MessageType::Binary, message));
    for (int i = 0; i < 4; ++i) {
        auto m = callers[0]->Read(base::Background());
        ASSERT_TRUE(m.ok()) << i << ": " << m.err().Text();
        EXPECT_TRUE(m->data == payload) << i;
    }
    for (auto &c : callers) {
        ASSERT_FALSE(c->Write(base::Background(), websocket::MessageType::Binary, "still"));
        auto back = c->Read(base::Background());
        ASSERT_TRUE(back.ok()) << back.err().Text();
        EXPECT_EQ(back->data, "llits");
    }
}

} // namespace
} // namespace oxa::relay::server
