#pragma once
// A byte stream over the binary messages of a Conn, as an Asio async stream: what a stream
// multiplexer runs on over a relay link (yamux::NewAsioTransport(NetConn{...})). Each write
// goes out as one binary message of at most kReadLimit bytes, so that a peer reading whole
// messages takes them; reads hand out the bytes of the messages received, in order, as they
// arrive, whatever a message's length (a peer may send a whole yamux frame, up to its
// window, as one message). Tied to a context: when it ends the connection is dropped and
// every operation fails.
//
// Reads end with boost::asio::error::eof after the peer's close with 1000 or 1001; any
// other close ends them with websocket::error::closed, and the status is Conn::PeerClose.
// A text message is a protocol error: the connection is closed with 1003.
#include "base/context.h"
#include "websocket/conn.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <memory>
#include <string>

namespace oxa::websocket {

namespace detail {
// A completion handler behind a virtual call, posted to its own executor.
struct Completion {
    virtual ~Completion() = default;
    virtual void Complete(boost::system::error_code ec, std::size_t n) = 0;
};

template <class Handler> struct CompletionImpl final : Completion {
    Handler handler;
    boost::asio::any_io_executor work; // keeps the handler's executor busy until then

    CompletionImpl(Handler h, const boost::asio::any_io_executor &def)
        : handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler, def),
                                   boost::asio::execution::outstanding_work.tracked)) {}
    void Complete(boost::system::error_code ec, std::size_t n) override {
        auto ex = std::move(work);
        boost::asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
    }
};
} // namespace detail

class NetConn {
  public:
    using executor_type = boost::asio::any_io_executor;

    NetConn(const base::Context &ctx, std::shared_ptr<websocket::Conn> conn);

    executor_type get_executor() const;
    // The connection underneath, e.g. for the peer's close status.
    const std::shared_ptr<websocket::Conn> &WebSocket() const;

    struct State; // the shared state of the copies and of operations in flight

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence &buffers, ReadToken &&token) {
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence &b) {
                boost::asio::mutable_buffer first;
                for (auto it = boost::asio::buffer_sequence_begin(b);
                     it != boost::asio::buffer_sequence_end(b); ++it) {
                    boost::asio::mutable_buffer piece = *it;
                    if (piece.size() > 0) {
                        first = piece;
                        break;
                    }
                }
                startRead(first, wrap(std::move(handler)));
            },
            token, buffers);
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence &buffers, WriteToken &&token) {
        return boost::asio::async_initiate<WriteToken,
                                           void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence &b) {
                std::string data;
                for (auto it = boost::asio::buffer_sequence_begin(b);
                     it != boost::asio::buffer_sequence_end(b) && data.size() < kReadLimit; ++it) {
                    boost::asio::const_buffer piece = *it;
                    data.append(static_cast<const char *>(piece.data()),
                                std::min(piece.size(), kReadLimit - data.size()));
                }
                startWrite(std::move(data), wrap(std::move(handler)));
            },
            token, buffers);
    }

    // Starts the closing handshake (1000) without waiting for it.
    void close(boost::system::error_code &ec);

  private:
    template <class Handler> std::shared_ptr<detail::Completion> wrap(Handler h) {
        return std::make_shared<detail::CompletionImpl<Handler>>(std::move(h), get_executor());
    }
    void startRead(boost::asio::mutable_buffer buf, std::shared_ptr<detail::Completion> c);
    void startWrite(std::string data, std::shared_ptr<detail::Completion> c);

    std::shared_ptr<State> st_;
};

} // namespace oxa::websocket
