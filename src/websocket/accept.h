#pragma once
// The server side of the opening handshake (RFC 6455 §4.2), on a request that the HTTP
// server has already read and the connection it came on (TCP socket, TLS stream, yamux
// stream). How the server is driven does not matter: it hands over the two and gets a
// Conn back, or the request has been answered with the refusal and the connection closed.
#include "asio/io.h"
#include "websocket/conn.h"
#include "websocket/impl.h"
#include "yamux/stream.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace oxa::websocket {

struct AcceptOptions {
    // Subprotocols this side speaks, by preference: the first one the client offers is
    // selected (compared exactly). None offered in common: no subprotocol.
    std::vector<std::string> subprotocols;
    // Origins allowed besides the request's own Host, as patterns over the Origin's
    // host[:port]: '*' any run of characters, '?' one character, letter case ignored.
    // A request without Origin is always allowed (it is not from a browser).
    std::vector<std::string> originPatterns;
};

namespace detail {
struct Verdict {
    int status = 0;   // 0: a valid opening handshake; else the refusal's HTTP status
    std::string text; // the refusal's reason: the response body and the returned error
    std::vector<std::pair<http::field, std::string>> headers; // the refusal's own headers
    std::string subprotocol;                                  // selected, when valid
};
Verdict checkHandshake(http::verb method, unsigned version, const http::fields &f,
                       const AcceptOptions &opts);
std::shared_ptr<http::response<http::string_body>> refusal(const Verdict &v);
} // namespace detail

// Completes the opening handshake. A request that is not a valid one is answered with 400,
// 403, 405 or 426 and the error's text as body, the connection is closed and that error is
// returned. Blocks the calling task (never an io thread) while the answer is written.
// Answers an upgrade request with a refusal of the caller's own (status, the text as
// body and error, extra headers) and closes the connection, as Accept does for a bad one.
template <class Stream>
base::Error Refuse(Stream stream, int status, std::string text,
                   std::vector<std::pair<detail::http::field, std::string>> headers = {}) {
    detail::Verdict v;
    v.status = status;
    v.text = std::move(text);
    v.headers = std::move(headers);
    detail::Strand strand = detail::net::make_strand(asio::Io());
    auto impl = std::make_shared<detail::ImplT<Stream>>(strand, std::move(stream));
    asio::Await<detail::error_code>([&](auto h) { impl->Respond(detail::refusal(v), h); });
    asio::Await<detail::error_code>([&](auto h) { impl->Abort(h); });
    return base::Error::New(v.text);
}

template <class Stream, class Body>
base::Result<std::shared_ptr<Conn>> Accept(const detail::http::request<Body> &req, Stream stream,
                                           const AcceptOptions &opts) {
    namespace net = detail::net;
    using detail::error_code;
    auto v = detail::checkHandshake(req.method(), req.version(), req, opts);
    detail::Strand strand = net::make_strand(asio::Io());
    auto impl = std::make_shared<detail::ImplT<Stream>>(strand, std::move(stream));
    if (v.status != 0) {
        asio::Await<error_code>([&](auto h) { impl->Respond(detail::refusal(v), h); });
        asio::Await<error_code>([&](auto h) { impl->Abort(h); });
        return base::Error::New(v.text);
    }
    auto [ec] = asio::Await<error_code>([&](auto h) {
        net::post(impl->strand(), [&, h] {
            impl->stream.set_option(detail::wsb::stream_base::decorator(
                [p = v.subprotocol](detail::wsb::response_type &res) {
                    if (!p.empty())
                        res.set(detail::http::field::sec_websocket_protocol, p);
                }));
            impl->stream.async_accept(req, net::bind_executor(impl->strand(), h));
        });
    });
    if (ec) {
        asio::Await<error_code>([&](auto h) { impl->Abort(h); });
        return base::Errorf("websocket accept: {}", ec.message());
    }
    return std::make_shared<Conn>(impl, v.subprotocol);
}

// The streams connections arrive on are instantiated once, in accept.cpp: a WebSocket stream
// over each is the costliest code in the tree to compile, too costly to repeat in every
// file that accepts.
namespace detail {
using Tcp = net::ip::tcp::socket;
using Tls = net::ssl::stream<Tcp>;
using RawRequest = http::request<http::string_body>;
using RefusalHeaders = std::vector<std::pair<http::field, std::string>>;
} // namespace detail
extern template base::Error Refuse(detail::Tcp, int, std::string, detail::RefusalHeaders);
extern template base::Error Refuse(detail::Tls, int, std::string, detail::RefusalHeaders);
extern template base::Error Refuse(yamux::Stream, int, std::string, detail::RefusalHeaders);
extern template base::Result<std::shared_ptr<Conn>> Accept(const detail::RawRequest &, detail::Tcp,
                                                           const AcceptOptions &);
extern template base::Result<std::shared_ptr<Conn>> Accept(const detail::RawRequest &, detail::Tls,
                                                           const AcceptOptions &);
extern template base::Result<std::shared_ptr<Conn>> Accept(const detail::RawRequest &,
                                                           yamux::Stream, const AcceptOptions &);

} // namespace oxa::websocket
