/*
 * Presents a message connection as a byte stream: a read takes whatever part of a binary message
 * has arrived, a write sends its bytes as one binary message. Each passes the Impl a callback that
 * maps the result and finishes the caller's handler through a Completion. Copies of a NetConn
 * share one State, and the end of the context aborts the Impl beneath them.
 */
#include "websocket/net_conn.h"

#include "websocket/impl.h"

#include <boost/system/errc.hpp>

namespace oxa::websocket {

using detail::error_code;
namespace net = detail::net;
namespace wsb = detail::wsb;

struct NetConn::State {
    std::shared_ptr<websocket::Conn> conn;
    std::shared_ptr<detail::Impl> impl;
    base::CancelRegistration onCancel;
};

NetConn::NetConn(const base::Context &ctx, std::shared_ptr<websocket::Conn> conn)
    : st_(std::make_shared<State>()) {
    st_->impl = conn->impl_;
    st_->conn = std::move(conn);
    st_->onCancel = ctx.OnCancel([w = std::weak_ptr(st_->impl)] {
        if (auto i = w.lock())
            i->Abort();
    });
}

NetConn::executor_type NetConn::get_executor() const {
    return st_->impl->strand();
}

const std::shared_ptr<Conn> &NetConn::WebSocket() const {
    return st_->conn;
}

namespace {

// Message bytes go straight into the reader's buffer as they arrive: a message is never
// held whole, so its length is not bounded here (what the stream carries bounds itself;
// a yamux session refuses a frame larger than its window).
void readSome(const std::shared_ptr<NetConn::State> &st, net::mutable_buffer buf,
              std::shared_ptr<detail::Completion> c) {
    st->impl->ReadSome(buf, [st, buf, c](error_code ec, std::size_t n, bool text) {
        // The Impl notes the peer's close before it calls back, so its status can replace the raw
        // error: 1001 becomes eof, 1008 becomes closed, and an error with no noted close passes
        // unchanged.
        if (auto pc = st->impl->PeerClose(); ec && pc)
            ec = pc->code == kStatusNormalClosure || pc->code == kStatusGoingAway
                     ? error_code(net::error::eof)
                     : error_code(wsb::error::closed);
        if (ec) {
            c->Complete(ec, 0);
            return;
        }
        // Tested before n, so that an empty text frame is refused too.
        if (text) {
            st->impl->Close(wsb::close_reason(wsb::close_code(kStatusUnsupportedData),
                                              "expected binary message"),
                            kCloseTimeout, [](error_code) {});
            c->Complete(boost::system::errc::make_error_code(boost::system::errc::protocol_error),
                        0);
            return;
        }
        if (n == 0) {
            readSome(st, buf, c); // an empty frame carries no bytes: read on
            return;
        }
        c->Complete({}, n);
    });
}

} // namespace

void NetConn::startRead(net::mutable_buffer buf, std::shared_ptr<detail::Completion> c) {
    // A 0-byte result would pass for an empty frame and be read again, so an empty buffer
    // completes here.
    if (buf.size() == 0) {
        c->Complete({}, 0);
        return;
    }
    readSome(st_, buf, std::move(c));
}

void NetConn::startWrite(std::string data, std::shared_ptr<detail::Completion> c) {
    // Impl::Write needs the bytes until its callback, which therefore shares their ownership.
    auto d = std::make_shared<std::string>(std::move(data));
    st_->impl->Write(true, net::buffer(*d),
                     [d, c](error_code ec) { c->Complete(ec, ec ? 0 : d->size()); });
}

void NetConn::close(error_code &ec) {
    // Queued behind earlier writes, so those go out first; ec says nothing of how the handshake
    // ends.
    st_->impl->Close(wsb::close_reason(std::uint16_t(kStatusNormalClosure)), kCloseTimeout,
                     [](error_code) {});
    ec = {};
}

} // namespace oxa::websocket
