#include "webrtc/ice/turn_stream.h"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace oxa::webrtc::ice {
namespace {

using boost::asio::ip::tcp;

// A server that accepts the connection into its backlog and never reads: once both socket
// buffers are full the stream's write cannot complete. Closing must still let go of the
// socket, within the close bound, instead of waiting on that write for good.
TEST(TurnStream, CloseEndsAWriteTheServerNeverTakes) {
    boost::asio::io_context io;
    tcp::acceptor server(io, tcp::endpoint(tcp::v4(), 0).protocol());
    server.set_option(tcp::acceptor::reuse_address(true));
    // Inherited by the accepted connection, so the server's window stays small.
    server.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    server.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    server.listen();

    std::shared_ptr<TurnStream> stream;
    ConnectTurnStream(io, "127.0.0.1", server.local_endpoint().port(), nullptr, {},
                      [&](base::Result<std::shared_ptr<TurnStream>> r) {
                          ASSERT_TRUE(r) << r.err().Text();
                          stream = std::move(*r);
                      });
    while (!stream && io.run_one()) {
    }
    ASSERT_TRUE(stream);

    // STUN requests are never dropped by the write bound, so all of these stay queued:
    // far more than the kernel's largest send buffer and the server's window together.
    constexpr std::size_t kMessages = 256;
    std::vector<std::uint8_t> request(64 * 1024 - 4, 0);
    request[1] = 0x01; // Binding request
    for (std::size_t i = 0; i < kMessages; ++i)
        stream->Write(request);
    stream->Close();
    std::weak_ptr<TurnStream> alive = stream;
    stream.reset();

    // run_for returns as soon as nothing is pending; a stalled write keeps it to the limit.
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(alive.expired()) << "the stream still holds its socket after Close";
}

} // namespace
} // namespace oxa::webrtc::ice
