#pragma once
// A transport over any Asio async stream: a TCP socket, or a byte-stream adapter over
// WebSocket messages. The session starts every operation and the close from its strand,
// so the stream sees no concurrent initiation.
#include "yamux/transport.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <memory>
#include <utility>

namespace oxa::yamux {

namespace detail {
inline base::Error transportError(const boost::system::error_code &ec) {
    if (!ec)
        return {};
    if (ec == boost::asio::error::eof)
        return ErrEOF;
    return base::Error::New(ec.message());
}
} // namespace detail

template <class AsyncStream> class AsioTransport final : public Transport {
  public:
    explicit AsioTransport(AsyncStream s) : s_(std::move(s)) {}
    ~AsioTransport() override { Close(); }

    void AsyncRead(std::span<std::byte> buf, ReadDone done) override {
        s_.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                           [done = std::move(done)](boost::system::error_code ec, std::size_t n) {
                               done(detail::transportError(ec), n);
                           });
    }

    void AsyncWrite(std::span<const std::byte> buf, WriteDone done) override {
        boost::asio::async_write(
            s_, boost::asio::buffer(buf.data(), buf.size()),
            [done = std::move(done)](boost::system::error_code ec, std::size_t) {
                done(detail::transportError(ec));
            });
    }

    void Close() override {
        if (closed_)
            return;
        closed_ = true;
        boost::system::error_code ec;
        if constexpr (requires(AsyncStream & s, boost::system::error_code & e) { s.close(e); })
            s_.close(ec);
        else
            boost::beast::close_socket(boost::beast::get_lowest_layer(s_));
    }

    AsyncStream &Stream() { return s_; }

  private:
    AsyncStream s_;
    bool closed_ = false; // on the session's strand
};

template <class AsyncStream> std::unique_ptr<Transport> NewAsioTransport(AsyncStream s) {
    return std::make_unique<AsioTransport<AsyncStream>>(std::move(s));
}

} // namespace oxa::yamux
