/*
 * Turns the asynchronous operations of Impl into blocking calls: each passes a completion handler
 * to impl_, waits for it in asio::Await and translates the error code. Read and Write also hold a
 * hook that aborts the connection if the context ends, and remove it before they look at the
 * result. A failure is then traced to its cause in a fixed order, the context first and the bare
 * transport error last.
 */
#include "websocket/conn.h"

#include "asio/io.h"
#include "websocket/impl.h"

#include <boost/beast/core/buffers_to_string.hpp>

namespace oxa::websocket {

using detail::error_code;
namespace wsb = detail::wsb;
namespace net = detail::net;

namespace {

// Drops the connection when ctx ends while an operation waits.
base::CancelRegistration abortOnCancel(const base::Context &ctx,
                                       const std::shared_ptr<detail::Impl> &impl) {
    // The weak pointer keeps a registered hook from prolonging the life of the connection.
    return ctx.OnCancel([w = std::weak_ptr(impl)] {
        if (auto i = w.lock())
            i->Abort();
    });
}

base::Error ctxError(std::string_view op, const base::Context &ctx) {
    return base::Wrapf(ctx.Err(), "websocket {}: {}", op, ctx.Err().Text());
}

} // namespace

Conn::Conn(std::shared_ptr<detail::Impl> impl, std::string subprotocol)
    : impl_(std::move(impl)), subprotocol_(std::move(subprotocol)) {}

Conn::~Conn() {
    // An io thread must not wait for a handler that io threads have to run, so here the abort is
    // only started.
    if (asio::OnIoThread()) {
        impl_->Abort();
        return;
    }
    asio::Await<error_code>([&](auto h) { impl_->Abort(h); });
}

base::Result<Message> Conn::Read(const base::Context &ctx) {
    boost::beast::flat_buffer buf;
    auto reg = abortOnCancel(ctx, impl_);
    auto [ec, text] = asio::Await<error_code, bool>([&](auto h) { impl_->Read(buf, h); });
    reg.Stop();
    // Success is tested before the context: a message that arrived whole is returned even if the
    // context ended meanwhile.
    if (!ec)
        return Message{text ? MessageType::Text : MessageType::Binary,
                       boost::beast::buffers_to_string(buf.data())};
    // The hook's abort shows up in ec as some transport error; asking the context first reports
    // the real cause.
    if (ctx.Done())
        return ctxError("read", ctx);
    if (auto pc = impl_->PeerClose())
        return CloseError(*pc);
    if (ec == wsb::error::message_too_big)
        return base::Errorf("websocket read: message longer than {} bytes", kReadLimit);
    return base::Errorf("websocket read: {}", ec.message());
}

base::Error Conn::Write(const base::Context &ctx, MessageType type, std::string_view data) {
    auto reg = abortOnCancel(ctx, impl_);
    auto [ec] = asio::Await<error_code>([&](auto h) {
        impl_->Write(type == MessageType::Binary, net::buffer(data.data(), data.size()), h);
    });
    reg.Stop();
    if (!ec)
        return {};
    if (ctx.Done())
        return ctxError("write", ctx);
    return base::Errorf("websocket write: {}", ec.message());
}

base::Error Conn::Close(int code, std::string_view reason) {
    // A close frame carries at most 125 bytes, two of them the code, so a long reason is cut
    // rather than failing the close.
    if (reason.size() > kMaxCloseReason)
        reason = reason.substr(0, kMaxCloseReason);
    wsb::close_reason cr(static_cast<wsb::close_code>(code),
                         boost::beast::string_view(reason.data(), reason.size()));
    auto [ec] = asio::Await<error_code>([&](auto h) { impl_->Close(cr, kCloseTimeout, h); });
    if (!ec)
        return {};
    if (ec == net::error::already_started)
        return base::Error::New("websocket close: already closed");
    return base::Errorf("websocket close: {}", ec.message());
}

std::optional<CloseStatus> Conn::PeerClose() const {
    return impl_->PeerClose();
}

} // namespace oxa::websocket
