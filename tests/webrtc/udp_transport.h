#pragma once
// A DatagramTransport over a connected UDP socket: the stand-in for an ICE selected pair
// when two processes talk over loopback.
#include "webrtc/datagram.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <memory>

namespace oxa::webrtc::test {

class UdpTransport final : public DatagramTransport,
                           public std::enable_shared_from_this<UdpTransport> {
  public:
    explicit UdpTransport(boost::asio::ip::udp::socket s) : sock_(std::move(s)) {
        sock_.non_blocking(true);
    }
    void Start() { receive(); }
    void Send(std::span<const std::uint8_t> d) override {
        boost::system::error_code ec;
        sock_.send(boost::asio::buffer(d.data(), d.size()), 0, ec); // a full buffer drops
    }
    void Close() {
        boost::system::error_code ec;
        sock_.close(ec);
    }

  private:
    void receive() {
        sock_.async_receive(
            boost::asio::buffer(buf_),
            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                if (ec == boost::asio::error::operation_aborted || !self->sock_.is_open())
                    return;
                if (!ec && self->onReceive)
                    self->onReceive({self->buf_.data(), n});
                self->receive();
            });
    }
    boost::asio::ip::udp::socket sock_;
    std::array<std::uint8_t, 65536> buf_;
};

} // namespace oxa::webrtc::test
