#include "webrtc/dtls/transport.h"

#include "base/log.h"
#include "webrtc/dtls/record.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>

namespace oxa::webrtc::dtls {

// OpenSSL's BIO callbacks reach the transport through the BIO's data pointer, which lives
// exactly as long as the SSL object the transport owns.
struct BioGlue {
    static int write(BIO *b, const char *data, int len) {
        auto *t = static_cast<Transport *>(BIO_get_data(b));
        if (!t || len < 0)
            return -1;
        // OpenSSL writes one whole datagram per call when the BIO reports no MTU query.
        if (t->lower_)
            t->lower_->Send({reinterpret_cast<const std::uint8_t *>(data), std::size_t(len)});
        return len;
    }
    static int read(BIO *b, char *out, int len) {
        auto *t = static_cast<Transport *>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        if (!t || t->incoming_.empty() || len <= 0) {
            BIO_set_retry_read(b);
            return -1;
        }
        // A datagram longer than OpenSSL's buffer is truncated, as a UDP socket would.
        auto n = std::min(t->incoming_.size(), std::size_t(len));
        std::copy_n(t->incoming_.data(), n, out);
        t->incoming_ = {};
        return int(n);
    }
    static long ctrl(BIO *, int cmd, long, void *) {
        switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_DGRAM_QUERY_MTU:
        case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD: // the link MTU is set as the record budget
        case BIO_CTRL_WPENDING:
        case BIO_CTRL_PENDING:
        default:
            return 0;
        }
    }
    static int create(BIO *b) {
        BIO_set_init(b, 1);
        return 1;
    }
    static BIO_METHOD *method() {
        // Made once per process and never freed: BIO methods are immutable tables.
        static BIO_METHOD *m = [] {
            BIO_METHOD *bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "oxa-dtls");
            BIO_meth_set_write(bm, write);
            BIO_meth_set_read(bm, read);
            BIO_meth_set_ctrl(bm, ctrl);
            BIO_meth_set_create(bm, create);
            return bm;
        }();
        return m;
    }
};

namespace {

// Chromium and libwebrtc-based peers accept these, and all use ECDSA with AEAD.
constexpr const char *kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";
constexpr const char *kGroups = "X25519:P-256";
// OpenSSL gives up after its own retransmission count; this bounds a handshake whose
// peer keeps answering with junk, matching ICE's 30 s failure horizon.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// Datagrams kept until Start: a peer's first flight (two datagrams for a post-quantum
// ClientHello) may beat our own start by a round trip.
constexpr std::size_t kEarlyDatagrams = 8;
// Records are at most 2^14 plus expansion, and our datagrams carry one record.
constexpr std::size_t kMaxDatagram = 16384 + 2048 + kRecordHeader;

std::string sslErrors() {
    std::string s;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!s.empty())
            s += "; ";
        s += buf;
    }
    return s.empty() ? "unknown error" : s;
}

} // namespace

const char *StateName(State s) {
    switch (s) {
    case State::created:
        return "new";
    case State::connecting:
        return "connecting";
    case State::connected:
        return "connected";
    case State::closed:
        return "closed";
    case State::failed:
        return "failed";
    }
    return "?";
}

Transport::Transport(boost::asio::io_context &io, std::shared_ptr<DatagramTransport> lower,
                     Config config)
    : io_(io), lower_(std::move(lower)), config_(std::move(config)), onHandshakeRetransmit_(io),
      onHandshakeDeadline_(io) {}

base::Result<std::shared_ptr<Transport>> Transport::Make(boost::asio::io_context &io,
                                                         std::shared_ptr<DatagramTransport> lower,
                                                         Config config) {
    if (!lower || !config.certificate)
        return base::Error::New("dtls: missing transport or certificate");
    std::shared_ptr<Transport> t(new Transport(io, std::move(lower), std::move(config)));
    ERR_clear_error();
    t->ctx_ = SSL_CTX_new(DTLS_method());
    SSL_CTX *ctx = t->ctx_;
    bool ok = ctx && SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) &&
              SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) &&
              SSL_CTX_use_certificate(ctx, t->config_.certificate->cert()) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, t->config_.certificate->key()) == 1 &&
              SSL_CTX_set_cipher_list(ctx, kCiphers) == 1 &&
              SSL_CTX_set1_groups_list(ctx, kGroups) == 1;
    if (!ok)
        return base::Errorf("dtls: cannot configure context: {}", sslErrors());
    // Any certificate is accepted during the handshake; the fingerprint check after it is
    // what authenticates the peer. FAIL_IF_NO_PEER_CERT makes a server demand one.
    SSL_CTX_set_verify(
        ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX *store) {
            // Refusing here sends the peer a bad_certificate alert, so both
            // ends fail rather than one waiting for data that never comes.
            if (X509_STORE_CTX_get_error_depth(store) != 0)
                return 1;
            auto *ssl = static_cast<SSL *>(
                X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
            auto *t = ssl ? static_cast<Transport *>(SSL_get_app_data(ssl)) : nullptr;
            if (!t)
                return 0;
            t->peerMismatch_ = !t->peerMatches(X509_STORE_CTX_get_current_cert(store));
            return t->peerMismatch_ ? 0 : 1;
        });
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_read_ahead(ctx, 1);
    t->ssl_ = SSL_new(ctx);
    BIO *bio = BIO_new(BioGlue::method());
    if (!t->ssl_ || !bio) {
        BIO_free(bio);
        return base::Errorf("dtls: cannot create session: {}", sslErrors());
    }
    BIO_set_data(bio, t.get());
    SSL_set_app_data(t->ssl_, t.get());
    SSL_set_bio(t->ssl_, bio, bio);
    DTLS_set_link_mtu(t->ssl_, long(kLinkMtu));
    if (t->config_.role == Role::client)
        SSL_set_connect_state(t->ssl_);
    else
        SSL_set_accept_state(t->ssl_);
    std::weak_ptr<Transport> weak = t;
    t->lower_->onReceive = [weak](std::span<const std::uint8_t> d) {
        if (auto self = weak.lock())
            self->receive(d);
    };
    return t;
}

Transport::~Transport() {
    if (lower_)
        lower_->onReceive = nullptr;
    if (ssl_) {
        BIO_set_data(SSL_get_rbio(ssl_), nullptr);
        SSL_free(ssl_);
    }
    SSL_CTX_free(ctx_);
}

std::size_t Transport::DataMtu() const {
    auto n = ssl_ ? DTLS_get_data_mtu(ssl_) : 0;
    return n ? n : kLinkMtu - 37; // header, explicit nonce and tag of an AEAD record
}

void Transport::Start() {
    if (state_ != State::created)
        return;
    setState(State::connecting);
    auto self = shared_from_this();
    std::weak_ptr<Transport> weak = self;
    onHandshakeDeadline_.expires_after(kHandshakeTimeout);
    onHandshakeDeadline_.async_wait([weak](const boost::system::error_code &ec) {
        auto t = weak.lock();
        if (!ec && t && t->state_ == State::connecting)
            t->fail(base::Error::New("dtls: handshake timed out"));
    });
    handshake();
    while (!early_.empty() && state_ != State::closed && state_ != State::failed) {
        auto d = std::move(early_.front());
        early_.pop_front();
        receive(d);
    }
}

void Transport::receive(std::span<const std::uint8_t> d) {
    if (d.size() > kMaxDatagram || !WellFramed(d)) {
        ++dropped_;
        return;
    }
    if (state_ == State::created) {
        if (early_.size() < kEarlyDatagrams)
            early_.emplace_back(d.begin(), d.end());
        else
            ++dropped_;
        return;
    }
    if (state_ != State::connecting && state_ != State::connected)
        return;
    auto keep = shared_from_this(); // a state callback may drop the last owner
    incoming_ = d;
    if (state_ == State::connecting)
        handshake();
    if (state_ == State::connected)
        readRecords();
    incoming_ = {};
}

bool Transport::peerMatches(X509 *cert) const {
    if (!cert || config_.remoteFingerprint.digest.empty())
        return false;
    auto fp = Fingerprint::Of(cert, config_.remoteFingerprint.algorithm);
    return fp && *fp == config_.remoteFingerprint;
}

void Transport::handshake() {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
        onHandshakeRetransmit_.cancel();
        onHandshakeDeadline_.cancel();
        // Checked again on the final certificate: the verify callback is the early exit,
        // this is the guarantee.
        if (!peerMatches(SSL_get0_peer_certificate(ssl_))) {
            fail(base::Error::New("dtls: remote certificate does not match its fingerprint"));
            return;
        }
        setState(State::connected);
        return;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        armRetransmit();
        return;
    }
    if (peerMismatch_) {
        ERR_clear_error();
        fail(base::Error::New("dtls: remote certificate does not match its fingerprint"));
        return;
    }
    fail(base::Errorf("dtls: handshake failed: {}", sslErrors()));
}

void Transport::armRetransmit() {
    timeval tv{};
    if (DTLSv1_get_timeout(ssl_, &tv) != 1)
        return;
    onHandshakeRetransmit_.expires_after(std::chrono::seconds(tv.tv_sec) +
                                         std::chrono::microseconds(tv.tv_usec));
    std::weak_ptr<Transport> weak = shared_from_this();
    onHandshakeRetransmit_.async_wait([weak](const boost::system::error_code &ec) {
        auto t = weak.lock();
        if (ec || !t || (t->state_ != State::connecting && t->state_ != State::connected))
            return;
        if (DTLSv1_handle_timeout(t->ssl_) < 0) {
            t->fail(base::Errorf("dtls: retransmission failed: {}", sslErrors()));
            return;
        }
        if (t->state_ == State::connecting)
            t->handshake();
        else
            t->armRetransmit();
    });
}

void Transport::readRecords() {
    // Records are at most 2^14 bytes of plaintext (RFC 6347 §4.1 via RFC 5246 §6.2.1).
    std::uint8_t buf[16384];
    while (state_ == State::connected) {
        ERR_clear_error();
        int r = SSL_read(ssl_, buf, sizeof buf);
        if (r > 0) {
            if (onReceive)
                onReceive({buf, std::size_t(r)});
            // The datagram is used up and no record of it is left: asking again would only
            // hear "want read", at the cost of a full pass through OpenSSL per datagram.
            if (state_ == State::connected && incoming_.empty() && !SSL_has_pending(ssl_)) {
                armRetransmit();
                return;
            }
            continue;
        }
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // The server may still owe a retransmitted final flight.
            armRetransmit();
            return;
        }
        if (e == SSL_ERROR_ZERO_RETURN) {
            setState(State::closed);
            return;
        }
        fail(base::Errorf("dtls: connection failed: {}", sslErrors()));
    }
}

void Transport::Send(std::span<const std::uint8_t> d) {
    if (state_ != State::connected || d.empty())
        return;
    ERR_clear_error();
    int r = SSL_write(ssl_, d.data(), int(d.size()));
    if (r <= 0) {
        int e = SSL_get_error(ssl_, r);
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ)
            fail(base::Errorf("dtls: write failed: {}", sslErrors()));
    }
}

void Transport::Close() {
    onStateChange = nullptr;
    onReceive = nullptr;
    if (state_ == State::connected) {
        ERR_clear_error();
        SSL_shutdown(ssl_); // close_notify; the peer's is not awaited
    }
    if (state_ != State::failed)
        state_ = State::closed;
    onHandshakeRetransmit_.cancel();
    onHandshakeDeadline_.cancel();
    early_.clear();
    if (lower_)
        lower_->onReceive = nullptr;
}

void Transport::fail(base::Error err) {
    onHandshakeRetransmit_.cancel();
    onHandshakeDeadline_.cancel();
    base::Log().Warn("dtls connection failed", {{"err", err}});
    setState(State::failed, std::move(err));
}

void Transport::setState(State s, base::Error err) {
    if (state_ == s)
        return;
    state_ = s;
    if (err)
        error_ = err;
    if (s == State::connecting)
        return;
    if (onStateChange) {
        auto cb = onStateChange; // the callee may replace or clear it
        cb(s, err);
    }
}

} // namespace oxa::webrtc::dtls
