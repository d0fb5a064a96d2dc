// The relay on 127.0.0.1 between stand-in nodes and callers: plain requests and WebSocket
// upgrades both ways, credentials, refusals, links that drop, restarts and leaks.
#include "relay/server/relay.h"

#include "node.h"
#include "websocket/fixture.h"

#include <boost/asio/connect.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace oxa::relay::server {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using testing::Node;
using testing::NodeOptions;
using Response = http::response<http::string_body>;
using oxa::testing::Eventually;
using oxa::testing::ReturnsTo;

// A caller speaking HTTP/1.1 on one kept-alive connection.
class Caller {
  public:
    // This form of connect throws on failure, so a relay that is not listening fails the test here
    // and not in Do.
    explicit Caller(std::uint16_t port) : s_(asio::Io()) {
        s_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    }
    // Sends the request and reads the answer; an error when the connection ends first.
    base::Result<Response> Do(http::verb v, const std::string &target, std::string body = {}) {
        http::request<http::string_body> req{v, target, 11};
        req.set(http::field::host, "relay.test");
        req.body() = std::move(body);
        // Sets Content-Length from the body, so the body has to be in place first.
        req.prepare_payload();
        boost::system::error_code ec;
        http::write(s_, req, ec);
        if (ec)
            return base::Error::New(ec.message());
        Response res;
        // Whatever is read beyond this answer stays in buf_ for the next call, which is why the
        // buffer lives as long as the connection.
        http::read(s_, buf_, res, ec);
        if (ec)
            return base::Error::New(ec.message());
        return res;
    }

  private:
    tcp::socket s_;
    boost::beast::flat_buffer buf_;
};

// Owns the relay of one test. Nodes and callers are locals of the test body, so they are destroyed
// before the relay is.
class RelayTest : public ::testing::Test {
  protected:
    // The first start asks for port 0 and keeps the port it was given, so a later start in the
    // same test listens there again. A failed assertion leaves only this method, not the test that
    // called it.
    void start(Options o = {}) {
        o.port = port;
        auto r = Relay::Start(std::move(o));
        ASSERT_TRUE(r.ok()) << r.err().Text();
        // During a second start the earlier Relay object still exists until this assignment, so
        // the test must have called Shutdown to free the port.
        relay = std::move(r).value();
        port = relay->Port();
    }
    std::string linkURL(const std::string &node, const char *scheme = "ws") const {
        return fmt::format("{}://127.0.0.1:{}/link/{}", scheme, port, node);
    }
    // Returns after the Node has dialled and pinged, or failed to. The test has to look at linked
    // to know which.
    std::unique_ptr<Node> link(const std::string &node, std::vector<std::string> creds = {}) {
        return std::make_unique<Node>(NodeOptions{linkURL(node), std::move(creds), nullptr});
    }

    // Also the port handed to the next start; 0 lets the system choose.
    std::uint16_t port = 0;
    std::unique_ptr<Relay> relay;
};

TEST_F(RelayTest, PlainRequestsReachTheNodeTheirPathNames) {
    start();
    auto alice = link("alice");
    auto bob = link("bob");
    ASSERT_TRUE(alice->linked && bob->linked);
    // A node's ping can succeed before the relay has filed the link, so requests wait until both
    // are counted.
    ASSERT_TRUE(Eventually([&] { return relay->Links() == 2; }));

    // One kept-alive connection: every request goes to the node it names.
    Caller c(port);
    struct Case {
        http::verb verb;
        std::string target, body;
        unsigned status;
        // Empty when only the status is checked. The echo case sends 300003 bytes, and its end
        // mark shows that the tail of a long body comes through too.
        std::string want;
    } cases[] = {
        {http::verb::get, "/alice/hello?who=carol", "", 200, "hello carol"},
        {http::verb::get, "/bob/hello?who=dave", "", 200, "hello dave"},
        {http::verb::post, "/bob/echo", std::string(300000, 'x') + "end", 200,
         std::string(300000, 'x') + "end"},
        {http::verb::get, "/alice/missing", "", 404, ""},
        {http::verb::get, "/nobody/hello", "", 502, "oxa-relay: node \"nobody\" is not linked\n"},
        {http::verb::get, "/", "", 404, ""},
        {http::verb::get, "/bad%20name/", "", 404, ""},
        {http::verb::get, "/link/alice", "", 426, ""}, // last: the relay closes after it
    };
    for (const auto &k : cases) {
        auto r = c.Do(k.verb, k.target, k.body);
        // Stops at a lost connection, because all later cases use the same one.
        ASSERT_TRUE(r.ok()) << k.target << ": " << r.err().Text();
        EXPECT_EQ(r->result_int(), k.status) << k.target;
        if (!k.want.empty()) {
            EXPECT_EQ(r->body(), k.want) << k.target;
        }
    }
    // The 426 ended the first connection but must leave the link of alice working for a new one.
    Caller again(port);
    auto r = again.Do(http::verb::get, "/alice/hello?who=erin");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->body(), "hello erin");
}

// The parameter chooses TLS: true runs the same test over wss, false over ws.
class RelayWebSocket : public RelayTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RelayWebSocket, UpgradeBecomesAPipeBothWays) {
    const bool tls = GetParam();
    // Stays null without TLS, and both dials then run without a client of their own.
    std::shared_ptr<websocket::HTTPClient> client;
    const std::string dir = "/tmp/relay_tls_" + std::to_string(::getpid());
    Options o;
    if (tls) {
        // Both dials go to the bare address, so the certificate has to name that address.
        auto cert = websocket::testing::MakeCert("IP:127.0.0.1");
        ::mkdir(dir.c_str(), 0700);
        std::ofstream(dir + "/cert.pem") << cert.certPem;
        std::ofstream(dir + "/key.pem") << cert.keyPem;
        o.certFile = dir + "/cert.pem";
        o.keyFile = dir + "/key.pem";
        client = std::make_shared<websocket::HTTPClient>();
        // Makes the test certificate a trusted root for this client alone. The node and the caller
        // share the client.
        client->extraRootCAs = cert.certPem;
    }
    start(std::move(o));
    // The relay has started by now and no longer needs the files. Both dials below come after
    // their removal.
    if (tls) {
        std::remove((dir + "/cert.pem").c_str());
        std::remove((dir + "/key.pem").c_str());
        ::rmdir(dir.c_str());
    }
    const char *ws = tls ? "wss" : "ws";
    Node alice(NodeOptions{linkURL("alice", ws), {}, client});
    ASSERT_TRUE(alice.linked) << alice.dialErr.Text();

    websocket::DialOptions d;
    d.client = client;
    // The node accepts only oxa-vpn. The second entry is there to show that the whole offer
    // reaches the node, as checked at the end.
    d.subprotocols = {"oxa-vpn", "peer"};
    auto c = websocket::Dial(base::Background(),
                             fmt::format("{}://127.0.0.1:{}/alice/whip", ws, port), d);
    ASSERT_TRUE(c.ok()) << c.err().Text();
    auto conn = *c;
    EXPECT_EQ(conn->Subprotocol(), "oxa-vpn");
    // The node writes this right behind its 101 answer, so it may reach the relay together with
    // that answer and must not get lost when the pipe starts.
    auto greeting = conn->Read(base::Background());
    ASSERT_TRUE(greeting.ok());
    EXPECT_EQ(greeting->data, "greeting");
    // Byte i is i times 7 modulo 256, so byte 37 is 259 - 256 = 3. As 7 is odd, each run of 256
    // bytes holds every value once, and zero bytes or high bits that got changed would show.
    std::string big(30000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    for (const std::string &m : {std::string("abc"), big}) {
        // Write returns an error, so false means success.
        ASSERT_FALSE(conn->Write(base::Background(), websocket::MessageType::Binary, m));
        auto back = conn->Read(base::Background());
        ASSERT_TRUE(back.ok());
        // The node reverses what it echoes, so a relay that merely sent the caller's own bytes
        // back would fail here.
        EXPECT_EQ(back->data, std::string(m.rbegin(), m.rend()));
    }
    EXPECT_FALSE(conn->Close(websocket::kStatusNormalClosure, "done"));
    EXPECT_EQ(alice.UpgradeProtocols(), std::vector<std::string>{"oxa-vpn,peer"});
    // The relay notices the end of the pipe in its own time, so the count is polled.
    EXPECT_TRUE(Eventually([&] { return relay->Callers() == 0; }));
}

// Bool() yields false and true, hence one run without TLS and one with it.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, RelayWebSocket, ::testing::Bool());

TEST_F(RelayTest, CredentialsDecideWhoLinks) {
    Options o;
    // Three entries: u1, u2 and one with an empty user name, which a node matches by sending a
    // password alone.
    o.credentials = std::move(Credentials::Parse("u1:" + HashPassword("pw1", 1000) +
                                                 "\nu2:" + HashPassword("pw2", 1000) +
                                                 "\n:" + HashPassword("solo", 1000) + "\n"))
                        .value();
    start(std::move(o));
    // The order counts: u2 is refused for alice only because u1 linked that node in the first
    // case. The first, fourth and fifth cases link, and the fifth shows that a third credential
    // does no harm.
    struct Case {
        std::string node;
        std::vector<std::string> creds;
        int refusal; // 0: linked
        std::string reason;
    } cases[] = {
        {"alice", {"u1", "pw1"}, 0, ""},
        {"bob", {"u1", "pw2"}, 4401, "bad credentials"},
        {"bob", {}, 4401, "bad credentials"},
        {"bob", {"solo"}, 0, ""},
        {"carol", {"u1", "pw1", "extra"}, 0, ""},
        {"alice", {"u2", "pw2"}, 4409, "node linked by another user"},
        {"bad%20name", {"u1", "pw1"}, 4400, "bad node name"},
    };
    // Holds every node until the end of the test. Destroying one would drop its link, alice would
    // be free for u2, and the count below would fall.
    std::vector<std::unique_ptr<Node>> kept;
    for (const auto &k : cases) {
        auto n = link(k.node, k.creds);
        // A refused node still dials without error. The refusal follows as a close status once the
        // WebSocket is up.
        ASSERT_FALSE(n->dialErr) << n->dialErr.Text();
        EXPECT_EQ(n->linked, k.refusal == 0) << k.node;
        if (k.refusal) {
            // The status is there to read only after the relay has ended the link.
            n->WaitEnded();
            auto st = n->RelayClose();
            ASSERT_TRUE(st.has_value()) << k.node;
            EXPECT_EQ(st->code, k.refusal) << k.node;
            EXPECT_EQ(st->reason, k.reason) << k.node;
        }
        kept.push_back(std::move(n));
    }
    // Linked are alice, bob and carol.
    EXPECT_EQ(relay->Links(), 3u);
    // The same user's newer link takes the node over; the old one hears why.
    auto again = link("alice", {"u1", "pw1"});
    ASSERT_TRUE(again->linked);
    // kept[0] is the first alice, linked by the same user u1. It gets the same code as a node
    // taken by another user, 4409, so the reason text is what tells the two apart.
    kept[0]->WaitEnded();
    ASSERT_TRUE(kept[0]->RelayClose().has_value());
    EXPECT_EQ(kept[0]->RelayClose()->code, 4409);
    EXPECT_EQ(kept[0]->RelayClose()->reason, "replaced by a newer link");
    Caller c(port);
    auto r = c.Do(http::verb::get, "/alice/hello?who=new");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->body(), "hello new");
    // A replacement takes the place of the old entry and adds none.
    EXPECT_EQ(relay->Links(), 3u);
}

TEST_F(RelayTest, LinkThatDropsEndsItsCallers) {
    start();
    auto alice = link("alice");
    ASSERT_TRUE(alice->linked);
    Caller plain(port);
    // The handler behind /hold does not answer until the node is released, so this request blocks
    // and needs a thread of its own.
    std::thread held([&] {
        auto r = plain.Do(http::verb::get, "/alice/hold");
        // The node's answer never came: the relay answers in its place and closes.
        ASSERT_TRUE(r.ok()) << r.err().Text();
        EXPECT_EQ(r->result_int(), 502u);
        EXPECT_THAT(r->body(), ::testing::HasSubstr("link to node \"alice\" failed"));
        // The relay gives up this connection after its own 502, which is why the last request of
        // the test uses a new one.
        EXPECT_FALSE(r->keep_alive());
    });
    // Makes sure that the request has reached the node. Dropped earlier, the link would be found
    // missing and the 502 would carry the text for a node that is not linked.
    alice->WaitHeld(1);
    websocket::DialOptions d;
    d.subprotocols = {"oxa-vpn"};
    auto ws =
        websocket::Dial(base::Background(), fmt::format("ws://127.0.0.1:{}/alice/whip", port), d);
    ASSERT_TRUE(ws.ok());
    // Reading the greeting proves that the pipe through the node is up before the link goes.
    ASSERT_TRUE((*ws)->Read(base::Background()).ok());

    alice->Drop();
    held.join();
    // The upgraded connection must end with an error and not leave its reader waiting. No HTTP
    // answer can be given on it any more.
    auto m = (*ws)->Read(base::Background());
    EXPECT_FALSE(m.ok());
    // Both counts must reach zero, so neither the entry of the node nor a caller stays behind.
    EXPECT_TRUE(Eventually([&] { return relay->Links() == 0 && relay->Callers() == 0; }));
    Caller after(port);
    auto r = after.Do(http::verb::get, "/alice/hello");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->result_int(), 502u);
}

TEST_F(RelayTest, RestartClosesLinksAsGoingAwayAndTheNodeLinksAgain) {
    start();
    auto alice = link("alice");
    ASSERT_TRUE(alice->linked);
    Caller idle(port); // a caller connected but silent must not hold the shutdown
    // Must be done with all callers when it returns: the count below is read once, without
    // polling.
    relay->Shutdown();
    // Waits for the close to arrive, since the status is empty until then.
    alice->WaitEnded();
    ASSERT_TRUE(alice->RelayClose().has_value());
    EXPECT_EQ(alice->RelayClose()->code, websocket::kStatusGoingAway);
    EXPECT_EQ(relay->Callers(), 0u);

    start(); // the same port
    // The first Node object still exists, but its link has ended, so the name is free in the new
    // relay.
    auto back = link("alice");
    ASSERT_TRUE(back->linked) << back->dialErr.Text();
    Caller c(port);
    auto r = c.Do(http::verb::get, "/alice/hello?who=again");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->body(), "hello again");
}

TEST_F(RelayTest, ManyRequestsLeaveNoDescriptorsOrThreads) {
    using websocket::testing::OpenDescriptors;
    using websocket::testing::Threads;
    start();
    auto alice = link("alice");
    ASSERT_TRUE(alice->linked);
    {
        Caller warm(port); // first use starts the process-wide threads
        ASSERT_TRUE(warm.Do(http::verb::get, "/alice/hello").ok());
    }
    // The warm-up connection has to be gone before counting. Its descriptors would otherwise raise
    // the baseline and hide a leak of the same size.
    ASSERT_TRUE(Eventually([&] { return relay->Callers() == 0; }));
    // Taken with alice linked, so the cost of her one connection is part of the baseline.
    const std::size_t fds = OpenDescriptors(), threads = Threads();
    // Of the 200 rounds, 50 open a WebSocket: 25 close it properly, as at 0 and 8, and 25 just
    // drop it, as at 4 and 12. The other 150 are plain requests, each on a new connection.
    for (int i = 0; i < 200; ++i) {
        if (i % 4 == 0) {
            websocket::DialOptions d;
            d.subprotocols = {"oxa-vpn"};
            auto ws = websocket::Dial(base::Background(),
                                      fmt::format("ws://127.0.0.1:{}/alice/x", port), d);
            ASSERT_TRUE(ws.ok());
            // Waits until the node has answered through the pipe, so that each round tears down a
            // pipe that was really in use.
            ASSERT_TRUE((*ws)->Read(base::Background()).ok());
            if (i % 8 == 0)
                (*ws)->Close(websocket::kStatusNormalClosure, "");
            continue; // otherwise dropped without a closing handshake
        }
        Caller c(port);
        auto r = c.Do(http::verb::get, "/alice/hello?who=" + std::to_string(i));
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r->body(), "hello " + std::to_string(i));
    }
    EXPECT_TRUE(Eventually([&] { return relay->Callers() == 0; }));
    // Callers share the single link as streams, and a stream left open costs no descriptor. The
    // count on the node's session finds what the check below would miss.
    EXPECT_TRUE(Eventually([&] { return alice->session->NumStreams() == 0; }));
    EXPECT_TRUE(ReturnsTo(fds, threads)) << "descriptors " << OpenDescriptors() << "/" << fds
                                         << ", threads " << Threads() << "/" << threads;
}

} // namespace
} // namespace oxa::relay::server
