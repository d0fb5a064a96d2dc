#pragma once
// The Beast stream behind a Conn, over any next layer (TCP, TLS, a yamux stream). All work
// on the stream happens on one strand: reads and writes are queued there and started one of
// each at a time (Beast allows no more), their completions are bound to it, and so is the
// teardown. Beast's own timeouts stay off: its timer runs on the next layer's executor,
// which need not be this strand; the close bound is a timer of our own.
#include "websocket/status.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace oxa::websocket::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace wsb = boost::beast::websocket;
using error_code = boost::system::error_code;
// Made on the process's io_context whatever the next layer's executor: Beast keeps work
// guards on its handlers' executors, which a strand over a type-erased executor lacks.
using Strand = net::strand<net::io_context::executor_type>;

using IoDone = std::function<void(error_code, std::size_t)>;
using Done = std::function<void(error_code)>;
// A whole-message read's completion: the error and whether the message was text.
using ReadDone = std::function<void(error_code, bool text)>;
// A partial read's completion: the error, the bytes read and whether the message is text.
using ReadSomeDone = std::function<void(error_code, std::size_t, bool text)>;

class Impl : public std::enable_shared_from_this<Impl> {
  public:
    explicit Impl(Strand s) : strand_(std::move(s)), closeTimer_(strand_) {}
    virtual ~Impl() = default;
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;

    const Strand &strand() const { return strand_; }

    // These may be called from any thread; `done` runs on the strand, never inside the
    // call. The caller keeps buffers alive until then.
    void Read(beast::flat_buffer &buf, ReadDone done);
    // Reads what has arrived of the current message, at most buf's size and possibly
    // nothing (an empty frame), with no bound on the message's length: for a byte stream,
    // which never needs a message whole.
    void ReadSome(net::mutable_buffer buf, ReadSomeDone done);
    void Write(bool binary, net::const_buffer data, Done done);
    // The closing handshake, queued behind the writes; the connection is dropped when it
    // has not ended `timeout` after this call. A later close fails with already_started
    // once the first has ended.
    void Close(wsb::close_reason cr, std::chrono::steady_clock::duration timeout, Done done);
    // Drops the connection: operations in flight fail, and so does every later one.
    void Abort(Done done = {});
    // Writes an HTTP response on the next layer (a refused opening handshake).
    virtual void Respond(std::shared_ptr<http::response<http::string_body>> res, Done done) = 0;

    std::optional<CloseStatus> PeerClose() const;

  protected:
    // The stream's own steps, called on the strand; handlers must be bound to it.
    virtual void startRead(beast::flat_buffer &buf, IoDone h) = 0;
    virtual void startReadSome(net::mutable_buffer buf, IoDone h) = 0;
    virtual void startWrite(bool binary, net::const_buffer data, IoDone h) = 0;
    virtual void startClose(const wsb::close_reason &cr, Done h) = 0;
    virtual bool gotText() const = 0;
    virtual wsb::close_reason reason() const = 0;
    virtual void closeTransport() = 0;

  private:
    void queueRead(std::function<void(IoDone)> start, ReadSomeDone done);
    void nextRead();
    void nextWrite();
    // frameRead: a read ended with the peer's close frame, which may carry no status.
    void notePeerClose(bool frameRead);

    const Strand strand_;
    // The rest is owned by the strand, except peerClose_.
    net::steady_timer closeTimer_;
    std::deque<std::function<void()>> reads_, writes_; // queued starts
    bool reading_ = false, writing_ = false, closeQueued_ = false;
    mutable std::mutex peerCloseMu_; // guards peerClose_, which tasks read
    std::optional<CloseStatus> peerClose_;
};

template <class Next> class ImplT final : public Impl {
  public:
    template <class... A>
    explicit ImplT(Strand s, A &&...a) : Impl(std::move(s)), stream(std::forward<A>(a)...) {
        wsb::permessage_deflate pmd; // no compression, offered or accepted
        pmd.client_enable = false;
        pmd.server_enable = false;
        stream.set_option(pmd);
        // The read limit is ours (startRead): Beast's own would fail the connection with a
        // teardown that reads only once before closing, so a sender still writing the rest
        // of its message gets a reset in place of the 1009 close.
        stream.read_message_max(0);
        // One frame per message: the peer reassembles either way, this saves headers.
        stream.auto_fragment(false);
    }

    wsb::stream<Next> stream; // on the strand

    void Respond(std::shared_ptr<http::response<http::string_body>> res, Done done) override {
        net::post(strand(), [self = shared_from_this(), this, res, done] {
            http::async_write(
                stream.next_layer(), *res,
                net::bind_executor(strand(),
                                   [self, res, done](error_code ec, std::size_t) { done(ec); }));
        });
    }

  protected:
    void startRead(beast::flat_buffer &buf, IoDone h) override {
        // A byte past the limit is room enough to tell that a message is too long.
        const std::size_t room = kReadLimit + 1 - buf.size();
        stream.async_read_some(
            buf, room,
            net::bind_executor(strand(), [self = shared_from_this(), this, &buf,
                                          h = std::move(h)](error_code ec, std::size_t) mutable {
                if (ec)
                    return h(ec, 0);
                if (buf.size() > kReadLimit)
                    return h(wsb::error::message_too_big, 0);
                if (stream.is_message_done())
                    return h(ec, buf.size());
                startRead(buf, std::move(h));
            }));
    }
    void startReadSome(net::mutable_buffer buf, IoDone h) override {
        stream.async_read_some(buf, net::bind_executor(strand(), std::move(h)));
    }
    void startWrite(bool binary, net::const_buffer data, IoDone h) override {
        stream.binary(binary);
        stream.async_write(data, net::bind_executor(strand(), std::move(h)));
    }
    void startClose(const wsb::close_reason &cr, Done h) override {
        stream.async_close(cr, net::bind_executor(strand(), std::move(h)));
    }
    bool gotText() const override { return stream.got_text(); }
    wsb::close_reason reason() const override { return stream.reason(); }
    void closeTransport() override { beast::close_socket(beast::get_lowest_layer(stream)); }
};

} // namespace oxa::websocket::detail
