/*
 * Opens a client connection from a URL. Dial parses the URL, applies the client's timeout and
 * builds a plain or a TLS stream; dialOn then takes either kind through resolving, connecting, the
 * TLS handshake if there is one, and the WebSocket upgrade. Each asynchronous step is started on
 * the connection's strand while the calling task waits for it. Failures in dialOn go through its
 * fail lambda, which drops the connection and prefers the context's error to the step's own. The
 * timeout covers only the dial, not the Conn that comes out of it.
 */
#include "websocket/dial.h"

#include "asio/io.h"
#include "websocket/impl.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>

#include <charconv>

namespace oxa::websocket {

using namespace detail;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

struct Target {
    bool tls = false;
    std::string host; // to resolve and to verify; an IPv6 address without brackets
    std::uint16_t port = 0;
    std::string hostHeader; // host[:port] as the URL wrote it
    std::string target;     // path and query
};

// http and https are accepted as other spellings of ws and wss. The parts are copied out of the
// parsed view, so the Target does not depend on url staying alive. A fragment is not carried over,
// as it is never sent to a server.
base::Result<Target> parseTarget(std::string_view url) {
    auto u = boost::urls::parse_uri(url);
    if (!u)
        return base::Errorf("websocket dial: invalid URL: {}", u.error().message());
    Target t;
    switch (u->scheme_id()) {
    case boost::urls::scheme::ws:
    case boost::urls::scheme::http:
        t.tls = false;
        break;
    case boost::urls::scheme::wss:
    case boost::urls::scheme::https:
        t.tls = true;
        break;
    default:
        return base::Errorf("websocket dial: unsupported URL scheme \"{}\"",
                            std::string(u->scheme()));
    }
    t.host = u->host_address(); // an IPv6 address without its brackets
    if (t.host.empty())
        return base::Error::New("websocket dial: URL has no host");
    t.port = t.tls ? 443 : 80;
    if (u->has_port()) {
        auto p = u->port();
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), t.port);
        if (ec != std::errc() || end != p.data() + p.size() || t.port == 0)
            return base::Errorf("websocket dial: invalid port \"{}\"", std::string(p));
    }
    t.hostHeader = std::string(u->encoded_host_and_port());
    t.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
    if (u->has_query())
        t.target += "?" + std::string(u->encoded_query());
    return t;
}

// The extra roots are added to the system's, not used in their place. Null means that they could
// not be loaded, which Dial reports as an error.
std::shared_ptr<ssl::context> newTlsContext(const std::string &extraRoots) {
    auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    c->set_default_verify_paths();
    c->set_verify_mode(ssl::verify_peer);
    if (!extraRoots.empty()) {
        boost::system::error_code ec;
        c->add_certificate_authority(boost::asio::buffer(extraRoots), ec);
        if (ec)
            return nullptr;
    }
    return c;
}

const std::shared_ptr<const HTTPClient> &defaultClient() {
    static const auto c = std::make_shared<const HTTPClient>();
    return c;
}

// Clients without extra roots share one context, built on first use. One with extra roots gets a
// new context for each dial, which keeps its roots from being trusted by other clients.
std::shared_ptr<ssl::context> tlsContextFor(const HTTPClient &c) {
    if (c.extraRootCAs.empty()) {
        static const auto shared = newTlsContext({}); // loading the trust store is costly
        return shared;
    }
    return newTlsContext(c.extraRootCAs);
}

// Runs start(handler) on the strand, with the handler bound to it, and waits for it.
template <class... Args, class F> std::tuple<Args...> onStrand(const Strand &s, F &&start) {
    // start and s are captured by reference, which works only because Await keeps this frame alive
    // until the handler has run. Starting on the strand and binding the handler to it keeps the
    // stream and the resolver from being used by two threads at once.
    return asio::Await<Args...>([&](auto h) {
        net::post(s, [&start, &s, h]() mutable { start(net::bind_executor(s, std::move(h))); });
    });
}

// Letter case is ignored here, while the accepting side compares exactly. The size test keeps
// std::equal within chosen.
bool offered(const std::vector<std::string> &protos, std::string_view chosen) {
    for (auto &p : protos)
        if (p.size() == chosen.size() &&
            std::equal(p.begin(), p.end(), chosen.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return true;
    return false;
}

std::string joinProtocols(const std::vector<std::string> &protos) {
    std::string out;
    for (auto &p : protos) {
        if (!out.empty())
            out += ',';
        out += p;
    }
    return out;
}

template <class Next>
base::Result<std::shared_ptr<Conn>> dialOn(const base::Context &ctx, const Target &t,
                                           const DialOptions &opts,
                                           const std::shared_ptr<ImplT<Next>> &impl) {
    const Strand &s = impl->strand();
    // Waits for the abort to finish before returning. If the context has ended, why is ignored,
    // since the step most likely failed because of that.
    auto fail = [&](std::string why) -> base::Error {
        asio::Await<error_code>([&](auto h) { impl->Abort(h); });
        if (ctx.Done())
            return base::Wrapf(ctx.Err(), "websocket dial: {}", ctx.Err().Text());
        return base::Error::New("websocket dial: " + why);
    };
    // Stays registered through all the steps below, so that a context ending during any of them
    // aborts the stream and wakes the waiting task.
    auto reg = ctx.OnCancel([w = std::weak_ptr(impl)] {
        if (auto i = w.lock())
            i->Abort();
    });

    std::vector<tcp::endpoint> eps;
    boost::system::error_code aec;
    // aec is read again before the TLS handshake, where an error in it means that the host is a
    // name; nothing in between may overwrite it.
    if (auto addr = boost::asio::ip::make_address(t.host, aec); !aec) {
        eps.emplace_back(addr, t.port); // an address literal needs no resolver thread
    } else {
        auto resolver = std::make_shared<tcp::resolver>(s);
        // Aborting the stream does not stop a lookup, which belongs to the resolver, so that gets
        // its own hook. The cancel is posted to the strand because the resolver is in use there.
        auto rreg =
            ctx.OnCancel([resolver, s] { net::post(s, [resolver] { resolver->cancel(); }); });
        auto [ec, results] = onStrand<error_code, tcp::resolver::results_type>(s, [&](auto h) {
            resolver->async_resolve(t.host, std::to_string(t.port), std::move(h));
        });
        rreg.Stop();
        if (ec)
            return fail(ec.message());
        for (auto &r : results)
            eps.push_back(r.endpoint());
    }

    // Tries the endpoints in turn until one connects; the error is set only if none does.
    auto [cec, ep] = onStrand<error_code, tcp::endpoint>(s, [&](auto h) {
        boost::asio::async_connect(beast::get_lowest_layer(impl->stream), eps, std::move(h));
    });
    (void)ep;
    if (cec)
        return fail(cec.message());
    // Signalling is small messages answered by the peer: Nagle would hold each one behind
    // the peer's delayed acknowledgement of the last (40 ms on Linux).
    {
        // The result is ignored on purpose: without the option the connection is slower but still
        // works.
        boost::system::error_code nec;
        beast::get_lowest_layer(impl->stream).set_option(tcp::no_delay(true), nec);
    }

    // Decided at compile time, because a plain TCP socket has none of the TLS calls in this block.
    if constexpr (std::is_same_v<Next, ssl::stream<tcp::socket>>) {
        auto [hec] = onStrand<error_code>(s, [&](auto h) {
            auto &tls = impl->stream.next_layer();
            if (aec) // a name, not an address: send it (RFC 6066 §3)
                SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str());
            // verify_peer demands a certificate chain that leads to a trusted root, and the
            // callback adds that the certificate was issued for t.host; without it any host's
            // valid certificate would pass. Both must be set before the handshake starts.
            tls.set_verify_mode(ssl::verify_peer);
            tls.set_verify_callback(ssl::host_name_verification(t.host));
            tls.async_handshake(ssl::stream_base::client, std::move(h));
        });
        if (hec)
            return fail("tls: " + hec.message());
    }

    // Filled in even when the server declines the upgrade, which is how the error below can give
    // the status received.
    wsb::response_type res;
    auto [wec] = onStrand<error_code>(s, [&](auto h) {
        impl->stream.set_option(wsb::stream_base::decorator(
            [protos = joinProtocols(opts.subprotocols)](wsb::request_type &req) {
                if (!protos.empty())
                    req.set(http::field::sec_websocket_protocol, protos);
            }));
        impl->stream.async_handshake(res, t.hostHeader, t.target, std::move(h));
    });
    if (wec == wsb::error::upgrade_declined)
        return fail(fmt::format("expected handshake response status code 101 but got {}",
                                res.result_int()));
    if (wec)
        return fail(wec.message());
    std::string chosen(res[http::field::sec_websocket_protocol]);
    // An empty value means that the server chose none, which is accepted even if some were
    // offered. A choice that was not offered must fail the connection (RFC 6455 §4.1).
    if (!chosen.empty() && !offered(opts.subprotocols, chosen))
        return fail("server selected a subprotocol that was not offered: \"" + chosen + "\"");
    // From here the connection outlives the dial's context, unless that ended already.
    reg.Stop();
    // Checked after the hook is removed: a context that ended earlier may already have caused an
    // abort, and the caller must not get a dead Conn. The empty text is never shown, as fail
    // reports the context's error here.
    if (ctx.Done())
        return fail(""); // the hook may have dropped the connection
    return std::make_shared<Conn>(impl, chosen);
}

} // namespace

base::Result<std::shared_ptr<Conn>> Dial(const base::Context &ctx, std::string_view url,
                                         const DialOptions &opts) {
    auto t = parseTarget(url);
    if (!t.ok())
        return t.err();
    const HTTPClient &client = opts.client ? *opts.client : *defaultClient();
    base::Context dctx = ctx;
    base::CancelFunc cancel;
    if (client.timeout > base::Clock::duration::zero())
        std::tie(dctx, cancel) = base::WithTimeout(ctx, client.timeout);
    struct EndTimeout {
        base::CancelFunc &f;
        ~EndTimeout() { f(); } // releases the deadline's timer
    } endTimeout{cancel};
    // The socket and all the steps of this dial share this strand, which the connection goes on
    // using afterwards.
    Strand s = net::make_strand(asio::Io());
    if (!t->tls) {
        auto impl = std::make_shared<ImplT<tcp::socket>>(s, tcp::socket(s));
        return dialOn(dctx, *t, opts, impl);
    }
    auto tlsCtx = tlsContextFor(client);
    if (!tlsCtx)
        return base::Error::New("websocket dial: tls: invalid extra root certificates");
    // The SSL object holds its own reference to the context's SSL_CTX.
    auto impl = std::make_shared<ImplT<ssl::stream<tcp::socket>>>(s, tcp::socket(s), *tlsCtx);
    return dialOn(dctx, *t, opts, impl);
}

} // namespace oxa::websocket
