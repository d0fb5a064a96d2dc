// What callers and nodes may send that the relay must survive: oversized, malformed,
// slow and unfinished requests, and nodes that answer nonsense or nothing.
#include "relay/server/relay.h"

#include "websocket/websocket.h"
#include "yamux/yamux.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace oxa::relay::server {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// Sends raw bytes and returns everything the relay writes back until it closes.
std::string rawExchange(std::uint16_t port, const std::string &bytes) {
    tcp::socket s(asio::Io());
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    boost::system::error_code ec;
    // A write error is not checked: the relay may answer and close before it has taken all the
    // bytes, as it can with an oversized header, and its answer still has to be read.
    net::write(s, net::buffer(bytes), ec);
    std::string out;
    char buf[4096];
    for (;;) {
        // Only an error ends the loop, normally the end of the stream, so a relay that left the
        // connection open would hang the test here.
        std::size_t n = s.read_some(net::buffer(buf), ec);
        out.append(buf, n);
        if (ec)
            return out;
    }
}

// A node whose every stream gets `answer` once its request header has arrived.
class RawNode {
  public:
    // The node dials the WebSocket but takes the yamux server role, because it is the relay that
    // opens a stream for each call.
    RawNode(std::uint16_t port, std::string answer) : answer_(std::move(answer)) {
        websocket::DialOptions d;
        d.subprotocols = {"link"};
        conn_ = *websocket::Dial(ctx_, fmt::format("ws://127.0.0.1:{}/link/raw", port), d);
        session_ = yamux::Session::Server(yamux::NewAsioTransport(websocket::NetConn(ctx_, conn_)),
                                          asio::Io().get_executor());
        // The ping comes back only once the relay's end of the session is running, so a test that
        // sees linked as true can send calls straight away.
        linked = session_->Ping().ok();
        serving_ = std::thread([this] {
            for (;;) {
                auto s = session_->Accept();
                if (!s.ok())
                    return;
                std::string got;
                char buf[1024];
                boost::system::error_code ec;
                // The header may arrive in pieces, so reading goes on to the blank line or an
                // error; a request body would be left unread.
                while (got.find("\r\n\r\n") == std::string::npos && !ec)
                    got.append(buf, (*s)->read_some(net::buffer(buf), ec));
                // With an empty answer the stream just closes, so the relay sees it end without a
                // response.
                if (!answer_.empty())
                    net::write(**s, net::buffer(answer_), ec);
                (*s)->Close();
            }
        });
    }
    ~RawNode() {
        // Closing the session makes the pending Accept fail, which ends the thread; joining first
        // would wait forever.
        session_->Close();
        serving_.join();
    }
    bool linked = false;

  private:
    base::Context ctx_;
    std::string answer_;
    std::shared_ptr<websocket::Conn> conn_;
    std::shared_ptr<yamux::Session> session_;
    std::thread serving_;
};

std::string statusLine(const std::string &response) {
    // Without a line break find gives npos and substr keeps the whole text, so an empty response
    // yields an empty status.
    return response.substr(0, response.find("\r\n"));
}

TEST(BadInput, CallersGetAStatusAndTheConnectionEnds) {
    Options o;
    // The two cases that never finish a request end only when this runs out, so it is kept short.
    o.requestTimeout = std::chrono::milliseconds(300);
    auto relay = std::move(Relay::Start(std::move(o))).value();
    const std::uint16_t port = relay->Port();
    // No node is linked here, so each status comes from the relay itself. The 413 case declares
    // kMaxBody + 1 bytes and sends none, so the declared length alone must bring the refusal; "zz"
    // is no hexadecimal chunk size.
    struct Case {
        std::string name, bytes, status; // status empty: closed without an answer
    } cases[] = {
        {"header too large",
         "GET /raw/ HTTP/1.1\r\nHost: r\r\nX: " + std::string(kMaxHeader, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"body too large",
         fmt::format("POST /raw/ HTTP/1.1\r\nHost: r\r\nContent-Length: {}\r\n\r\n", kMaxBody + 1),
         "HTTP/1.1 413 Payload Too Large"},
        {"not http", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bad chunk", "POST /raw/ HTTP/1.1\r\nHost: r\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"link without the subprotocol",
         "GET /link/n HTTP/1.1\r\nHost: r\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"unfinished header", "GET /raw/ HTTP/1.1\r\nHost:", ""},
        {"silence", "", ""},
    };
    for (const auto &c : cases) {
        const std::string got = rawExchange(port, c.bytes);
        if (c.status.empty())
            EXPECT_EQ(got, "") << c.name;
        else
            EXPECT_EQ(statusLine(got), c.status) << c.name;
    }
    // Every connection above has ended, and none may still be counted as a caller.
    EXPECT_EQ(relay->Callers(), 0u);
}

TEST(BadInput, NodesThatAnswerBadlyGiveTheCaller502) {
    auto relay = std::move(Relay::Start({})).value();
    const std::uint16_t port = relay->Port();
    // In the case with "short", 5 of 10 declared bytes arrive before the stream closes, and the
    // caller must get a 502 instead of a cut-off 200.
    struct Case {
        std::string answer, status;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "HTTP/1.1 200 OK"},
        // An interim answer is dropped; the final one is passed on.
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 No Content"},
        {"garbage\r\n\r\n", "HTTP/1.1 502 Bad Gateway"},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n",
         "HTTP/1.1 502 Bad Gateway"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "HTTP/1.1 502 Bad Gateway"},
        {"", "HTTP/1.1 502 Bad Gateway"},
    };
    for (const auto &c : cases) {
        // Each case links a new node under the same name, and the previous one is closed at the
        // end of its iteration.
        RawNode node(port, c.answer);
        ASSERT_TRUE(node.linked);
        // The first path segment picks the node "raw". "Connection: close" makes the relay end the
        // connection after its answer, which rawExchange waits for.
        const std::string got =
            rawExchange(port, "GET /raw/x HTTP/1.1\r\nHost: r\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusLine(got), c.status) << c.answer;
    }
}

} // namespace
} // namespace oxa::relay::server
