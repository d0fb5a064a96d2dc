#pragma once
// One yamux stream as an Asio async stream: Beast runs HTTP/1.1 and WebSocket over it
// exactly as over a TCP socket. All stream state lives on its session's strand; the
// operations below may be started from any thread, and their handlers run on the
// handler's associated executor (by default the session's executor), never inside the
// call that started them.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <utility>
#include <vector>

namespace oxa::yamux {

class SessionAccess;

namespace detail {
struct StreamState;

// A started read or write with its buffers flattened. Complete runs once, on the strand.
template <class Buffer> struct Op {
    std::vector<Buffer> bufs;
    std::size_t total = 0;
    std::uint64_t seq = 0; // tells a cancellation which operation it was meant for
    virtual ~Op() = default;
    virtual void Complete(boost::system::error_code ec, std::size_t n) = 0;
};
using ReadOp = Op<boost::asio::mutable_buffer>;
using WriteOp = Op<boost::asio::const_buffer>;

template <class Base, class Handler> struct OpImpl final : Base {
    Handler handler;
    boost::asio::any_io_executor work; // keeps the handler's executor busy until completion

    OpImpl(Handler h, const boost::asio::any_io_executor &def)
        : handler(std::move(h)),
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler, def),
                                   boost::asio::execution::outstanding_work.tracked)) {}

    // Runs on the session's strand, which is never inside the call that started the
    // operation; running the handler inline there (when its executor allows) saves a
    // handover between threads per operation. Session entry points always post, so the
    // handler cannot re-enter the session.
    void Complete(boost::system::error_code ec, std::size_t n) override {
        auto ex = std::move(work);
        boost::asio::dispatch(ex, [h = std::move(handler), ec, n]() mutable {
            // The slot belongs to the handler's executor: let go of it there.
            auto slot = boost::asio::get_associated_cancellation_slot(h);
            if (slot.is_connected())
                slot.clear();
            std::move(h)(ec, n);
        });
    }
};

std::uint64_t nextOpSeq();
void startRead(const std::shared_ptr<StreamState> &s, std::unique_ptr<ReadOp> op);
void startWrite(const std::shared_ptr<StreamState> &s, std::unique_ptr<WriteOp> op);
// Called by a cancellation slot, from any thread.
void cancelOp(const std::weak_ptr<StreamState> &s, bool read, std::uint64_t seq);

template <class Base, class Handler, class Buffers>
std::unique_ptr<Base> makeOp(Handler h, const Buffers &b, const boost::asio::any_io_executor &ex,
                             const std::shared_ptr<StreamState> &s, bool read) {
    auto slot = boost::asio::get_associated_cancellation_slot(h);
    auto op = std::make_unique<OpImpl<Base, Handler>>(std::move(h), ex);
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b);
         ++it) {
        // Beast's buffer views have no operator->: copy the element.
        auto piece = *it;
        if (piece.size() == 0)
            continue;
        op->bufs.emplace_back(piece);
        op->total += piece.size();
    }
    op->seq = nextOpSeq();
    if (slot.is_connected()) {
        slot.assign([w = std::weak_ptr<StreamState>(s), read,
                     seq = op->seq](boost::asio::cancellation_type) { cancelOp(w, read, seq); });
    }
    return op;
}
} // namespace detail

class Stream {
  public:
    using executor_type = boost::asio::any_io_executor;

    Stream(Stream &&) noexcept = default;
    Stream &operator=(Stream &&o) noexcept;
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;
    // Closes the stream as Close does.
    ~Stream();

    executor_type get_executor() const { return ex_; }
    std::uint32_t ID() const;

    // Reads what has arrived, at least one byte; boost::asio::error::eof once the peer has
    // closed its half and everything before that was read.
    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence &buffers, ReadToken &&token) {
        return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence &b) {
                detail::startRead(
                    st_, detail::makeOp<detail::ReadOp>(std::move(handler), b, ex_, st_, true));
            },
            token, buffers);
    }

    // Writes as much as the peer's window allows (at least one byte). Completes once the
    // bytes are queued for the transport, in order with every other frame of the session.
    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence &buffers, WriteToken &&token) {
        return boost::asio::async_initiate<WriteToken,
                                           void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence &b) {
                detail::startWrite(
                    st_, detail::makeOp<detail::WriteOp>(std::move(handler), b, ex_, st_, false));
            },
            token, buffers);
    }

    // Blocking forms for plain threads (never an io thread).
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence &b, boost::system::error_code &ec) {
        return wait([&](auto h) { async_read_some(b, std::move(h)); }, ec);
    }
    template <class MutableBufferSequence> std::size_t read_some(const MutableBufferSequence &b) {
        boost::system::error_code ec;
        std::size_t n = read_some(b, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence &b, boost::system::error_code &ec) {
        return wait([&](auto h) { async_write_some(b, std::move(h)); }, ec);
    }
    template <class ConstBufferSequence> std::size_t write_some(const ConstBufferSequence &b) {
        boost::system::error_code ec;
        std::size_t n = write_some(b, ec);
        if (ec)
            throw boost::system::system_error(ec);
        return n;
    }

    // Half-close: sends FIN; reading goes on until the peer's FIN.
    void CloseWrite();
    // Sends FIN and stops reading: pending operations end with operation_aborted, later
    // data from the peer is dropped (its window still granted) until the peer's FIN.
    void Close();
    // Sends RST: both directions end at once.
    void Reset();

    // Received bytes waiting for the reader, and the most there ever were. Flow control
    // keeps both within the stream's receive window.
    std::size_t Buffered() const;
    std::size_t MaxBuffered() const;

  private:
    friend class SessionAccess;
    Stream(std::shared_ptr<detail::StreamState> st, executor_type ex)
        : st_(std::move(st)), ex_(std::move(ex)) {}

    template <class Start> std::size_t wait(Start &&start, boost::system::error_code &ec) {
        std::promise<std::pair<boost::system::error_code, std::size_t>> p;
        auto f = p.get_future();
        start([&p](boost::system::error_code e, std::size_t n) { p.set_value({e, n}); });
        auto [e, n] = f.get();
        ec = e;
        return n;
    }

    std::shared_ptr<detail::StreamState> st_;
    executor_type ex_;
};

// What Beast calls to drop a connection after a failure.
inline void beast_close_socket(Stream &s) {
    s.Close();
}

// Beast's WebSocket stream ends its transport with these (found by argument-dependent
// lookup). The WebSocket closing handshake is over by then: close the stream outright.
void teardown(boost::beast::role_type role, Stream &s, boost::system::error_code &ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, Stream &s, TeardownHandler &&handler) {
    s.Close();
    auto ex = boost::asio::get_associated_executor(handler, s.get_executor());
    boost::asio::post(ex, [h = std::forward<TeardownHandler>(handler)]() mutable {
        std::move(h)(boost::system::error_code{});
    });
}

} // namespace oxa::yamux
