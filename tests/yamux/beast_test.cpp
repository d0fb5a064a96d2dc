// Beast runs over a yamux stream exactly as over a TCP socket.
#include "harness.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <future>

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

// A completion whose error is a value to look at rather than an exception.
struct Outcome {
    // A promise can be fulfilled only once, so each read needs its own Outcome. The handler keeps
    // a pointer to it, so it must stay alive until get() has returned.
    std::promise<std::pair<boost::system::error_code, std::size_t>> p;
    auto handler() {
        return [this](boost::system::error_code ec, std::size_t n) { p.set_value({ec, n}); };
    }
    std::pair<boost::system::error_code, std::size_t> get() { return p.get_future().get(); }
};

class BeastOverYamux : public ::testing::Test {
  protected:
    // Both ends live in this process, joined by a pipe pair, and run on the same I/O threads.
    void SetUp() override {
        auto t = PipePair();
        client = yx::Session::Client(std::move(t.client), io.ex());
        server = yx::Session::Server(std::move(t.server), io.ex());
    }
    // Declared before the sessions, so the threads are destroyed after the fixture has let go of
    // both.
    IoThreads io;
    std::shared_ptr<yx::Session> client, server;
};

TEST_F(BeastOverYamux, HttpRequestsOnOneKeptAliveStream) {
    // The server side blocks in Accept() and on futures, so it gets a thread of its own, apart
    // from the client below and the I/O threads.
    auto served = std::async(std::launch::async, [&] {
        auto s = server->Accept();
        if (!s.ok())
            return 0;
        auto &stream = **s;
        // Kept across requests, since a read may take in bytes that already belong to the next
        // message.
        boost::beast::flat_buffer buf;
        int n = 0;
        for (;;) {
            http::request<http::string_body> req;
            Outcome read;
            http::async_read(stream, buf, req, read.handler());
            auto [ec, _] = read.get();
            if (ec) {
                // The client closing its side between two requests gives end_of_stream; an end in
                // the middle of a message would be a different error.
                EXPECT_EQ(ec, http::error::end_of_stream);
                return n;
            }
            http::response<http::string_body> res{http::status::ok, 11};
            res.body() = std::string(req.target()) + ":" + req.body();
            res.prepare_payload();
            // Waiting here also keeps `res` alive until it is fully written, as the write refers
            // to it.
            http::async_write(stream, res, net::use_future).get();
            ++n;
        }
    });
    auto c = client->Open();
    ASSERT_TRUE(c.ok());
    auto &stream = **c;
    boost::beast::flat_buffer buf;
    // The second body is larger than yamux's initial stream window of 256 KiB (262,144 bytes), so
    // it gets through, there and back, only if the receiver keeps granting more window.
    for (const std::string &body : std::vector<std::string>{"first", std::string(300000, 'x')}) {
        http::request<http::string_body> req{http::verb::put, "/set", 11};
        req.body() = body;
        req.prepare_payload();
        http::async_write(stream, req, net::use_future).get();
        http::response<http::string_body> res;
        http::async_read(stream, buf, res, net::use_future).get();
        EXPECT_EQ(res.result(), http::status::ok);
        EXPECT_EQ(res.body(), "/set:" + body);
    }
    // The half-close ends the server's read loop. Without it the server would go on waiting for a
    // third request and served.get() would never return.
    stream.CloseWrite();
    EXPECT_EQ(served.get(), 2);
}

TEST_F(BeastOverYamux, WebSocketEcho) {
    auto served = std::async(std::launch::async, [&] {
        auto s = server->Accept();
        if (!s.ok())
            return std::string("accept failed");
        // The WebSocket layer takes over the stream by move, and the assertion below confirms that
        // no TCP socket lies beneath it.
        websocket::stream<yx::Stream> ws(std::move(**s));
        static_assert(
            std::is_same_v<std::remove_reference_t<decltype(boost::beast::get_lowest_layer(ws))>,
                           yx::Stream>);
        ws.async_accept(net::use_future).get();
        boost::beast::flat_buffer buf;
        for (;;) {
            Outcome read;
            ws.async_read(buf, read.handler());
            auto [ec, _] = read.get();
            if (ec)
                return ec == websocket::error::closed ? std::string("closed") : ec.message();
            // Replies as text or binary, whichever the message was.
            ws.binary(ws.got_binary());
            ws.async_write(buf.data(), net::use_future).get();
            // async_read appends to the buffer, so the echoed message must be removed or the next
            // reply would repeat it.
            buf.consume(buf.size());
        }
    });
    auto c = client->Open();
    ASSERT_TRUE(c.ok());
    websocket::stream<yx::Stream> ws(std::move(**c));
    ws.async_handshake("localhost", "/", net::use_future).get();
    // The 1 MiB message is four times the initial window, so flow control has to work in both
    // directions here too.
    for (const std::string &msg : std::vector<std::string>{"hello", std::string(1 << 20, 'z')}) {
        ws.async_write(net::buffer(msg), net::use_future).get();
        boost::beast::flat_buffer buf;
        ws.async_read(buf, net::use_future).get();
        EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), msg);
    }
    // Completes the closing handshake, which the server's pending read reports as `closed`.
    ws.async_close(websocket::close_code::normal, net::use_future).get();
    EXPECT_EQ(served.get(), "closed");
    // Closing the WebSocket ends one stream; the sessions that carried it must remain without
    // error.
    EXPECT_FALSE(client->Err());
    EXPECT_FALSE(server->Err());
}

// Per-operation cancellation reaches a pending read, as Beast's timeouts need.
TEST_F(BeastOverYamux, CancellationSlotAbortsPendingRead) {
    auto c = client->Open();
    ASSERT_TRUE(c.ok());
    net::cancellation_signal sig;
    std::promise<boost::system::error_code> done;
    // The pending read refers to this array, so the test must not return before the handler has
    // run; waiting on `done` ensures that.
    std::byte b[8];
    (*c)->async_read_some(
        net::buffer(b),
        net::bind_cancellation_slot(
            sig.slot(), [&](boost::system::error_code ec, std::size_t) { done.set_value(ec); }));
    // Emitted only after the read was started, because a signal sent before the read has connected
    // to the slot would be lost. The server sends nothing, so cancellation is what completes the
    // read.
    net::post(io.io, [&] { sig.emit(net::cancellation_type::terminal); });
    EXPECT_EQ(done.get_future().get(), net::error::operation_aborted);
}

} // namespace
