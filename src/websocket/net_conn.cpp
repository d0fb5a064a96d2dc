#include "websocket/net_conn.h"

#include "websocket/impl.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/system/errc.hpp>

#include <cstring>

namespace oxa::websocket {

using detail::error_code;
namespace net = detail::net;
namespace wsb = detail::wsb;

struct NetConn::State {
    std::shared_ptr<websocket::Conn> conn;
    std::shared_ptr<detail::Impl> impl;
    base::CancelRegistration onCancel;
    // Owned by the reader (one read at a time, as for any Asio stream):
    boost::beast::flat_buffer msg; // the message being read
    std::string pending;           // bytes of the last message not yet handed out
    std::size_t off = 0;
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

// Hands out what is left of the current message; false when nothing is.
bool copyPending(std::string &pending, std::size_t &off, net::mutable_buffer buf, std::size_t &n) {
    if (off >= pending.size())
        return false;
    n = std::min(buf.size(), pending.size() - off);
    std::memcpy(buf.data(), pending.data() + off, n);
    off += n;
    return true;
}

void readMessage(const std::shared_ptr<NetConn::State> &st, net::mutable_buffer buf,
                 std::shared_ptr<detail::Completion> c);

} // namespace

void NetConn::startRead(net::mutable_buffer buf, std::shared_ptr<detail::Completion> c) {
    if (buf.size() == 0) {
        c->Complete({}, 0);
        return;
    }
    std::size_t n = 0;
    if (copyPending(st_->pending, st_->off, buf, n)) {
        c->Complete({}, n);
        return;
    }
    readMessage(st_, buf, std::move(c));
}

namespace {

void readMessage(const std::shared_ptr<NetConn::State> &st, net::mutable_buffer buf,
                 std::shared_ptr<detail::Completion> c) {
    st->msg.clear();
    st->impl->Read(st->msg, [st, buf, c](error_code ec, bool text) {
        if (auto pc = st->impl->PeerClose(); ec && pc)
            ec = pc->code == kStatusNormalClosure || pc->code == kStatusGoingAway
                     ? error_code(net::error::eof)
                     : error_code(wsb::error::closed);
        if (ec) {
            c->Complete(ec, 0);
            return;
        }
        if (text) {
            st->impl->Close(wsb::close_reason(wsb::close_code(kStatusUnsupportedData),
                                              "expected binary message"),
                            kCloseTimeout, [](error_code) {});
            c->Complete(boost::system::errc::make_error_code(boost::system::errc::protocol_error),
                        0);
            return;
        }
        st->pending = boost::beast::buffers_to_string(st->msg.data());
        st->off = 0;
        std::size_t n = 0;
        if (!copyPending(st->pending, st->off, buf, n)) {
            readMessage(st, buf, c); // an empty message carries no bytes: read on
            return;
        }
        c->Complete({}, n);
    });
}

} // namespace

void NetConn::startWrite(std::string data, std::shared_ptr<detail::Completion> c) {
    auto d = std::make_shared<std::string>(std::move(data));
    st_->impl->Write(true, net::buffer(*d),
                     [d, c](error_code ec) { c->Complete(ec, ec ? 0 : d->size()); });
}

void NetConn::close(error_code &ec) {
    st_->impl->Close(wsb::close_reason(std::uint16_t(kStatusNormalClosure)), kCloseTimeout,
                     [](error_code) {});
    ec = {};
}

} // namespace oxa::websocket
