/*
 * Gives websocket tests real connections over loopback. Server runs a thread that takes one
 * connection, reads the HTTP request and passes it with the socket to a handler; Connect uses that
 * to pair an accepted Conn with a dialled one. Thread and caller share the Server and whatever the
 * handler captures by reference, and Join is the point after which the caller may read the
 * results. MakeCert supplies the key and certificate for a Server over TLS.
 */
#pragma once
// A TCP (optionally TLS) server on 127.0.0.1 that hands each connection's first HTTP
// request to the test, a throw-away certificate, and descriptor and thread counts.
#include "asio/io.h"
#include "support/resources.h"
#include "websocket/websocket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <dirent.h>
#include <functional>
#include <string>
#include <thread>

namespace oxa::websocket::testing {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Request = http::request<http::string_body>;

using oxa::testing::OpenDescriptors;
using oxa::testing::Threads;

struct Cert {
    std::string certPem, keyPem;
};

// A self-signed P-256 certificate whose subjectAltName is `san` ("DNS:localhost").
inline Cert MakeCert(const std::string &san) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    X509 *x = X509_new();
    // The field counts from zero, so 2 means version 3, which extensions need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("oxa test"), -1, -1, 0);
    // Issuer equals subject, since the certificate is signed with its own key.
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    X509_sign(x, key, EVP_sha256());
    auto pem = [](auto write) {
        BIO *b = BIO_new(BIO_s_mem());
        write(b);
        char *p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        // Copies the bytes while the BIO still owns them; p points into its buffer and is dead
        // after BIO_free.
        std::string s(p, std::size_t(n));
        BIO_free(b);
        return s;
    };
    Cert c{pem([&](BIO *b) { PEM_write_bio_X509(b, x); }), pem([&](BIO *b) {
               PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
           })};
    X509_free(x);
    EVP_PKEY_free(key);
    return c;
}

// Serves one connection at a time on a thread of its own; `cert` set: over TLS.
class Server {
  public:
    using PlainHandler = std::function<void(Request &, tcp::socket)>;
    using TlsHandler = std::function<void(Request &, net::ssl::stream<tcp::socket>)>;

    // The certificate is loaded here, so a Server built without one has no tls_ and must not be
    // used with ServeOneTls, which dereferences it.
    explicit Server(const Cert *cert = nullptr) {
        if (cert) {
            tls_ = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
            tls_->use_certificate_chain(net::buffer(cert->certPem));
            tls_->use_private_key(net::buffer(cert->keyPem), net::ssl::context::pem);
        }
    }
    // The thread uses acceptor_ and tls_, so it must end before they are destroyed.
    ~Server() { Join(); }

    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

    // Accepts the next connection, reads its request and hands both over.
    void ServeOne(PlainHandler h) {
        // Assigning over a std::thread that is still joinable ends the program. Joining also waits
        // for the previous handler to finish.
        Join();
        thread_ = std::thread([this, h = std::move(h)] {
            tcp::socket s(asio::Io());
            boost::system::error_code ec;
            // The acceptor has listened since construction, so a client that dials before this
            // thread gets here waits in the queue instead of being refused.
            acceptor_.accept(s, ec);
            if (ec)
                return;
            Request req;
            boost::beast::flat_buffer buf;
            http::read(s, buf, req, ec);
            if (!ec)
                h(req, std::move(s));
        });
    }
    void ServeOneTls(TlsHandler h) {
        Join();
        thread_ = std::thread([this, h = std::move(h)] {
            tcp::socket s(asio::Io());
            boost::system::error_code ec;
            acceptor_.accept(s, ec);
            if (ec)
                return;
            net::ssl::stream<tcp::socket> t(std::move(s), *tls_);
            t.handshake(net::ssl::stream_base::server, ec);
            if (ec)
                return; // the client refused our certificate
            Request req;
            boost::beast::flat_buffer buf;
            http::read(t, buf, req, ec);
            if (!ec)
                h(req, std::move(t));
        });
    }
    void Join() {
        if (thread_.joinable())
            thread_.join();
    }

  private:
    // Port 0 lets the system pick a free port, which Port() reads back.
    tcp::acceptor acceptor_{asio::Io(), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
    std::unique_ptr<net::ssl::context> tls_;
    std::thread thread_;
};

// A dialled connection and the accepted one at the other end, over plain TCP.
struct Pair {
    std::shared_ptr<Conn> client, server;
};

inline Pair Connect(Server &srv, const AcceptOptions &aopts = {}, const DialOptions &dopts = {}) {
    Pair p;
    // Runs on the server thread and writes p by reference. It has to be started before Dial, which
    // waits for the reply that Accept sends.
    srv.ServeOne([&](Request &req, tcp::socket s) {
        auto c = Accept(req, std::move(s), aopts);
        EXPECT_TRUE(c.ok()) << c.err().Text();
        if (c.ok())
            p.server = *c;
    });
    auto c = Dial(base::Background(), "ws://127.0.0.1:" + std::to_string(srv.Port()) + "/", dopts);
    EXPECT_TRUE(c.ok()) << c.err().Text();
    if (c.ok())
        p.client = *c;
    // Only after this is p.server settled and the reference to p no longer in use. A side that
    // failed stays null, so callers check both.
    srv.Join();
    return p;
}

} // namespace oxa::websocket::testing
