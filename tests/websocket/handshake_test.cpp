// Opening handshakes: what the dialler sends and checks, what the acceptor refuses, TLS
// verification, and the accepting side over a yamux stream.
#include "fixture.h"
#include "yamux/yamux.h"

#include <boost/beast/websocket.hpp>

#include <future>

namespace oxa::websocket::testing {
namespace {

namespace wsb = boost::beast::websocket;

std::string url(const char *scheme, const std::string &host, std::uint16_t port,
                const std::string &rest = "/") {
    return std::string(scheme) + "://" + host + ":" + std::to_string(port) + rest;
}

TEST(Dial, SendsOnlyTheHandshakeHeadersAndOneProtocolList) {
    Server srv;
    Request seen;
    std::string serverChose;
    srv.ServeOne([&](Request &req, tcp::socket s) {
        // Keeps a copy for the checks below, which run after the handler and its request are gone.
        seen = req;
        // "link" comes first in the server's list but was not offered, so the choice falls to
        // "oxa-vpn".
        auto c = Accept(req, std::move(s), {{"link", "oxa-vpn"}, {}});
        ASSERT_TRUE(c.ok()) << c.err().Text();
        serverChose = (*c)->Subprotocol();
    });
    DialOptions o;
    // A space and an @ are not legal in a subprotocol token; the last two names check that such
    // values go out unchanged.
    o.subprotocols = {"oxa-vpn", "peer", "user name", "p@ss"};
    // http is read as ws; user information and fragment stay local.
    auto c =
        Dial(base::Background(), url("http", "u:p@127.0.0.1", srv.Port(), "/a/b?x=1&y=2#frag"), o);
    // Waits until the handler has finished, so seen and serverChose are complete and no longer
    // written to.
    srv.Join();
    ASSERT_TRUE(c.ok()) << c.err().Text();
    EXPECT_EQ((*c)->Subprotocol(), "oxa-vpn");
    EXPECT_EQ(serverChose, "oxa-vpn"); // the server's preference among those offered
    EXPECT_EQ(seen.target(), "/a/b?x=1&y=2");
    EXPECT_EQ(seen[http::field::host], "127.0.0.1:" + std::to_string(srv.Port()));
    EXPECT_EQ(seen.count(http::field::sec_websocket_protocol), 1u);
    EXPECT_EQ(seen[http::field::sec_websocket_protocol], "oxa-vpn,peer,user name,p@ss");
    std::vector<std::string> names;
    for (auto &f : seen)
        names.emplace_back(f.name_string());
    // The match is exact: an Authorization header made from u:p, or an added Origin or User-Agent,
    // would fail it. Order does not matter.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("Host", "Upgrade", "Connection",
                                                       "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                                                       "Sec-WebSocket-Protocol"));
}

TEST(Dial, RefusesUnknownSchemesAndBadPorts) {
    // In turn: a scheme that is not a websocket one, a port above 65535, an empty host, and text
    // with no scheme at all.
    for (const char *u : {"ftp://127.0.0.1/", "ws://127.0.0.1:99999/", "ws:///nohost", "::"}) {
        auto c = Dial(base::Background(), u);
        EXPECT_FALSE(c.ok()) << u;
    }
}

// A server that takes the connection and never answers: the dial ends with its context,
// or with the client's own time limit, and leaves no descriptor behind.
TEST(Dial, AnUnansweredHandshakeEndsWithTheContextOrTheClientsLimit) {
    Server srv;
    { auto warm = Connect(srv); }
    // Counted after one full connection has come and gone, so descriptors that are opened on first
    // use and then kept do not look like a leak. srv is alive at both counts, so its listener
    // cancels out.
    const std::size_t fds = OpenDescriptors();
    auto limited = std::make_shared<HTTPClient>();
    limited->timeout = std::chrono::milliseconds(100);
    struct Case {
        // Each case makes one limit short and takes the other out of play: 100 ms on the context
        // with no client given, then an hour on the context with 100 ms on the client.
        base::Clock::duration ctxTimeout;
        std::shared_ptr<const HTTPClient> client;
    } cases[] = {{std::chrono::milliseconds(100), nullptr}, {std::chrono::hours(1), limited}};
    for (auto &tc : cases) {
        std::promise<void> dialled;
        // Holds the socket open and silent. Returning at once would close it, and the dial would
        // end on a lost connection instead of a deadline.
        srv.ServeOne([&](Request &, tcp::socket) { dialled.get_future().wait(); });
        auto [ctx, cancel] = base::WithTimeout(base::Background(), tc.ctxTimeout);
        DialOptions o;
        o.client = tc.client;
        auto c = Dial(ctx, url("ws", "127.0.0.1", srv.Port()), o);
        // Must come before Join: the handler waits for this promise and Join waits for the
        // handler. It also precedes the assertions, which may leave the test early.
        dialled.set_value();
        srv.Join();
        ASSERT_FALSE(c.ok());
        // The client's own limit has to surface as the same error as the context's, so callers
        // need one check for both.
        EXPECT_TRUE(base::Is(c.err(), base::DeadlineExceeded)) << c.err().Text();
    }
    EXPECT_EQ(OpenDescriptors(), fds);
}

// What a server answers decides the dial: 101 with a subprotocol that was offered (letter
// case aside) or none, else a failure naming the problem.
TEST(Dial, ChecksTheServersAnswer) {
    struct Case {
        // Left empty, the header is omitted altogether, which is not the same as sending an empty
        // value.
        std::string serverProtocol;
        bool refuseWithStatus; // answer 403 instead of 101
        std::string wantErr;   // empty: success
    } cases[] = {
        {"", false, ""},
        {"LINK", false, ""},
        {"other", false, "server selected a subprotocol that was not offered: \"other\""},
        {"", true, "expected handshake response status code 101 but got 403"},
    };
    for (auto &tc : cases) {
        Server srv;
        srv.ServeOne([&](Request &req, tcp::socket s) {
            if (tc.refuseWithStatus) {
                http::response<http::string_body> res{http::status::forbidden, 11};
                // Sets the content length for the empty body, so the client can tell where the
                // answer ends.
                res.prepare_payload();
                http::write(s, res);
                return;
            }
            // Beast's own server side is used because it sends whatever protocol the decorator
            // sets, including one the client never offered.
            wsb::stream<tcp::socket> ws(std::move(s));
            // The decorator edits the 101 response while accept builds it, so it has to be
            // installed first.
            ws.set_option(wsb::stream_base::decorator([&](wsb::response_type &r) {
                if (!tc.serverProtocol.empty())
                    r.set(http::field::sec_websocket_protocol, tc.serverProtocol);
            }));
            boost::system::error_code ec;
            ws.accept(req, ec);
            boost::beast::flat_buffer b;
            // Keeps the stream alive while the client checks the answer. The error code overload
            // is used because the client's departure is the expected end and must not throw.
            ws.read(b, ec); // until the client goes
        });
        DialOptions o;
        o.subprotocols = {"link", "user"};
        auto c = Dial(base::Background(), url("ws", "127.0.0.1", srv.Port()), o);
        if (tc.wantErr.empty()) {
            ASSERT_TRUE(c.ok()) << c.err().Text();
            // The server's spelling is kept: "link" was offered, "LINK" came back, and "LINK" is
            // reported.
            EXPECT_EQ((*c)->Subprotocol(), tc.serverProtocol);
            // Overwriting the result lets go of the connection. The handler's read ends only when
            // the client goes, so Join below would otherwise wait on it.
            c = base::Error::New("drop it");
        } else {
            ASSERT_FALSE(c.ok());
            EXPECT_EQ(c.err().Text(), "websocket dial: " + tc.wantErr);
        }
        srv.Join();
    }
}

// Every refusal of a bad opening handshake: status, body and the error Accept returns.
TEST(Accept, RefusesBadHandshakesWithStatusAndText) {
    struct Case {
        std::string name;
        // Runs on a request that is already complete and valid, so each case breaks or adds one
        // thing and the refusal can be traced to it.
        std::function<void(Request &)> spoil;
        int status; // 101: accepted
        std::string text;
        // The default for cases that name no list of their own. It covers host and port and
        // ignores letter case, so App.Example.com:8443 is admitted while evil.test is not. An
        // origin of h.test needs no pattern, as it equals the Host header.
        std::vector<std::string> patterns = {"*.example.com:*"};
    } cases[] = {
        {"valid", [](Request &) {}, 101, ""},
        {"post", [](Request &r) { r.method(http::verb::post); }, 405,
         "WebSocket protocol violation: handshake request method is not GET but \"POST\""},
        {"no upgrade", [](Request &r) { r.erase(http::field::upgrade); }, 426,
         "WebSocket protocol violation: Upgrade header \"\" does not contain websocket"},
        {"keep-alive", [](Request &r) { r.set(http::field::connection, "keep-alive"); }, 426,
         "WebSocket protocol violation: Connection header \"keep-alive\" does not contain "
         "Upgrade"},
        {"http/1.0", [](Request &r) { r.version(10); }, 400,
         "WebSocket protocol violation: handshake request must be at least HTTP/1.1"},
        {"version 8", [](Request &r) { r.set(http::field::sec_websocket_version, "8"); }, 400,
         "unsupported WebSocket protocol version (only 13 is supported): \"8\""},
        {"short key", [](Request &r) { r.set(http::field::sec_websocket_key, "AAAA"); }, 400,
         "WebSocket protocol violation: invalid Sec-WebSocket-Key \"AAAA\""},
        {"foreign origin", [](Request &r) { r.set(http::field::origin, "https://evil.test"); }, 403,
         "request Origin \"https://evil.test\" is not authorized for Host \"h.test\""},
        {"origin by pattern",
         [](Request &r) { r.set(http::field::origin, "https://App.Example.com:8443"); }, 101, ""},
        {"same-host origin", [](Request &r) { r.set(http::field::origin, "http://h.test"); }, 101,
         ""},
        // Sandboxed pages and file:// documents send the opaque origin "null".
        {"opaque origin, not admitted", [](Request &r) { r.set(http::field::origin, "null"); }, 403,
         "failed to parse Origin header \"null\""},
        {"opaque origin, every origin admitted",
         [](Request &r) { r.set(http::field::origin, "null"); },
         101,
         "",
         {"*"}},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        AcceptOptions opts{{"oxa-vpn"}, tc.patterns};
        Server srv;
        std::string acceptErr;
        srv.ServeOne([&](Request &req, tcp::socket s) {
            auto c = Accept(req, std::move(s), opts);
            // Written on the handler's side and read only after Join.
            acceptErr = c.ok() ? "" : c.err().Text();
        });
        // A plain socket and a request filled in by hand allow handshakes that a websocket client
        // would not send, such as a POST or HTTP/1.0.
        tcp::socket s(asio::Io());
        s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), srv.Port()));
        Request req{http::verb::get, "/", 11};
        req.set(http::field::host, "h.test");
        req.set(http::field::upgrade, "websocket");
        req.set(http::field::connection, "Upgrade");
        // The protocol wants a key that decodes to 16 bytes, which is 24 base64 characters with
        // padding. The "AAAA" of the short key case makes only three.
        req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        req.set(http::field::sec_websocket_version, "13");
        tc.spoil(req);
        http::write(s, req);
        http::response<http::string_body> res;
        boost::beast::flat_buffer buf;
        http::response_parser<http::string_body> p;
        p.skip(tc.status == 101); // a 101 has no body to wait for
        // The header is read on its own first, because an accepted handshake ends there; only
        // refusals go on to read a body.
        http::read_header(s, buf, p);
        if (tc.status != 101)
            http::read(s, buf, p);
        srv.Join();
        EXPECT_EQ(p.get().result_int(), unsigned(tc.status));
        EXPECT_EQ(acceptErr, tc.text);
        if (tc.status != 101) {
            // The client is sent the same text that Accept returns to its caller, plus a newline.
            EXPECT_EQ(p.get().body(), tc.text + "\n");
        }
        // HTTP requires a 426 answer to name the protocol to upgrade to.
        if (tc.status == 426) {
            EXPECT_EQ(p.get()[http::field::upgrade], "websocket");
        }
    }
}

// A certificate for localhost only, trusted through the test's CA and not otherwise.
TEST(Dial, VerifiesTlsPeers) {
    // The only name in the certificate is a DNS name, so dialling the same server by IP address
    // fails the name check even with the CA trusted.
    static const Cert cert = MakeCert("DNS:localhost");
    auto trusting = std::make_shared<HTTPClient>();
    trusting->extraRootCAs = cert.certPem;
    // The second and third cases each change one thing from the first, the host or the client, so
    // each failure has a single cause.
    struct Case {
        std::string host;
        std::shared_ptr<const HTTPClient> client;
        bool ok;
    } cases[] = {
        {"localhost", trusting, true},
        {"127.0.0.1", trusting, false}, // the name does not match
        {"localhost", nullptr, false},  // the system does not trust it
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.host + (tc.client ? " with test CA" : " system roots"));
        Server srv(&cert);
        std::string got;
        srv.ServeOneTls([&](Request &req, net::ssl::stream<tcp::socket> s) {
            auto c = Accept(req, std::move(s), {});
            ASSERT_TRUE(c.ok()) << c.err().Text();
            auto m = (*c)->Read(base::Background());
            // Stays empty unless a message really arrives, which the last check relies on for the
            // refused dials.
            if (m.ok())
                got = m->data;
        });
        DialOptions o;
        o.client = tc.client;
        auto c = Dial(base::Background(), url("wss", tc.host, srv.Port()), o);
        if (tc.ok) {
            ASSERT_TRUE(c.ok()) << c.err().Text();
            EXPECT_FALSE((*c)->Write(base::Background(), MessageType::Text, "over tls"));
        } else {
            ASSERT_FALSE(c.ok());
            // OpenSSL's wording, which covers both a name that does not match and an issuer that
            // is not trusted.
            EXPECT_THAT(c.err().Text(), ::testing::HasSubstr("certificate verify failed"));
        }
        srv.Join();
        EXPECT_EQ(got, tc.ok ? "over tls" : "");
    }
}

// The accepting side over a yamux stream, as linkers serve it; the client is Beast's own.
TEST(Accept, OverAYamuxStream) {
    // Port 0 lets the system pick a free port. Connecting before accepting works on one thread
    // because the kernel completes the connection from the listen queue.
    tcp::acceptor acc(asio::Io(), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    tcp::socket a(asio::Io()), b(asio::Io());
    a.connect(acc.local_endpoint());
    acc.accept(b);
    auto ex = asio::Io().get_executor();
    auto client = yamux::Session::Client(yamux::NewAsioTransport(std::move(a)), ex);
    auto server = yamux::Session::Server(yamux::NewAsioTransport(std::move(b)), ex);

    // Runs on its own thread because both ends use blocking calls that wait for each other.
    std::thread srv([&] {
        auto st = server->Accept();
        ASSERT_TRUE(st.ok());
        Request req;
        boost::beast::flat_buffer buf;
        // Accept takes a request that is already parsed. A client sends no frames before it sees
        // the 101, so nothing of the websocket traffic is left behind in buf.
        http::read(**st, buf, req);
        auto c = Accept(req, std::move(**st), {{"oxa-vpn"}, {"*"}});
        ASSERT_TRUE(c.ok()) << c.err().Text();
        auto m = (*c)->Read(base::Background());
        ASSERT_TRUE(m.ok()) << m.err().Text();
        EXPECT_EQ(m->type, MessageType::Binary);
        EXPECT_FALSE((*c)->Write(base::Background(), MessageType::Text, "echo:" + m->data));
        EXPECT_FALSE((*c)->Close(4406, "WireGuard reject you"));
    });
    auto st = client->Open();
    ASSERT_TRUE(st.ok());
    wsb::stream<yamux::Stream> ws(std::move(**st));
    ws.set_option(wsb::stream_base::decorator(
        [](wsb::request_type &r) { r.set(http::field::sec_websocket_protocol, "oxa-vpn,peer"); }));
    wsb::response_type res;
    ws.handshake(res, "relay.test", "/");
    EXPECT_EQ(res[http::field::sec_websocket_protocol], "oxa-vpn");
    ws.binary(true);
    // The length is given because the payload holds zero bytes; without it the string would stop
    // after the first byte. The temporary lives until the blocking write returns.
    ws.write(net::buffer(std::string("\x01\x00\x00\x00", 4)));
    boost::beast::flat_buffer buf;
    ws.read(buf);
    // The message went out as binary and the echo comes back as text. Its bytes are all below
    // 0x80, hence valid UTF-8, which Beast demands of text messages.
    EXPECT_TRUE(ws.got_text());
    // Nine bytes: five for "echo:" and the four that were sent.
    EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), std::string("echo:\x01\x00\x00\x00", 9));
    boost::system::error_code ec;
    // There is no further message, so this read meets the close frame, answers it and reports
    // closed; the code and reason are filled in from then on.
    ws.read(buf, ec);
    EXPECT_EQ(ec, wsb::error::closed);
    EXPECT_EQ(ws.reason().code, 4406);
    EXPECT_EQ(std::string(ws.reason().reason.data(), ws.reason().reason.size()),
              "WireGuard reject you");
    // The thread still uses the server's stream until its Close returns, so the sessions are
    // closed only after it.
    srv.join();
    client->Close();
    server->Close();
}

} // namespace
} // namespace oxa::websocket::testing
