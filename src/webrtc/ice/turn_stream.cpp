/*
 * Opens a TCP or TLS connection to a TURN server and carries framed messages over it. A Dial takes
 * one attempt through resolve, connect and, with a TLS context, handshake, then starts the
 * StreamConn it created up front and hands it to the caller. From there received bytes pass
 * through the framer to onMessage, and outgoing messages wait in a queue emptied by one write at a
 * time. Nothing here locks, so calls have to come from the thread running the io_context.
 */
#include "webrtc/ice/turn_stream.h"

#include "webrtc/ice/relay.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <deque>

namespace oxa::webrtc::ice {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A TURN server that takes longer than this to accept a connection (and finish TLS) is
// treated as unreachable, so gathering does not wait on it for the kernel's minutes.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Bytes queued for a slow connection; beyond it datagrams are dropped like on a full
// UDP socket, while STUN requests (few, bounded by the transaction table) still go.
constexpr std::size_t kWriteQueueBytes = 256 * 1024;
// One read; a TURN message is at most 64 KiB, and the framer reassembles across reads.
constexpr std::size_t kReadChunk = 16 * 1024;
// How long Close lets the queued writes (the deallocating Refresh among them) drain; a
// server that stopped reading would otherwise hold the write, and the socket, for good.
constexpr auto kCloseLinger = std::chrono::seconds(3);

// Serves both socket types; lowest_layer() reaches the TCP socket in either. Pending handlers hold
// a shared_ptr to the object, so dropping the last outside pointer does not end the connection:
// Close, an error or the peer does.
template <class Socket>
class StreamConn final : public TurnStream,
                         public std::enable_shared_from_this<StreamConn<Socket>> {
  public:
    template <class... A>
    explicit StreamConn(A &&...a) : sock_(std::forward<A>(a)...), linger_(sock_.get_executor()) {}
    Socket &socket() { return sock_; }

    void Start() { read(); }

    void Write(std::vector<std::uint8_t> msg) override {
        // A message handed over after Close is ignored, so a final request must be queued before
        // it.
        if (closed_ || msg.empty())
            return;
        bool datagram = IsChannelData(msg[0]) || (msg[0] <= 0x03 && isIndication(msg));
        // queuedBytes_ still counts the message being written. With 262,000 bytes queued, a
        // datagram of 144 brings the sum to 262,144 and is accepted, while one of 145 is dropped;
        // a request is queued either way.
        if (datagram && queuedBytes_ + msg.size() > kWriteQueueBytes)
            return;
        queuedBytes_ += msg.size();
        queue_.push_back(std::move(msg));
        if (!writing_)
            writeNext();
    }

    void Close() override {
        if (closed_)
            return;
        closed_ = true;
        onMessage = nullptr;
        onClosed = nullptr;
        // With no write out the queue is empty too. Otherwise the write handler works through the
        // queue and shuts the socket after the last message, unless the timer gets there first.
        if (!writing_)
            return shut();
        linger_.expires_after(kCloseLinger);
        linger_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
            if (!ec)
                self->shut(); // ends the stalled write with an error
        });
    }

  private:
    // Type 0x0016 has the bytes 0x00 and 0x16: bit 0x01 is clear in the first and bit 0x10 set in
    // the second, so it is an indication. In 0x0003 the 0x10 bit is clear: a request.
    static bool isIndication(const std::vector<std::uint8_t> &m) {
        // RFC 8489 §5: class bits C1 (0x0100) and C0 (0x0010) = 01 for an indication.
        return m.size() >= 2 && (m[0] & 0x01) == 0 && (m[1] & 0x10) != 0;
    }

    void writeNext() {
        writing_ = true;
        // The buffer points into the front element, which must stay put until the handler runs;
        // push_back on a deque does not move existing elements, so Write may append meanwhile.
        asio::async_write(
            sock_, asio::buffer(queue_.front()),
            [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                self->queuedBytes_ -= self->queue_.front().size();
                self->queue_.pop_front();
                self->writing_ = false;
                if (ec)
                    return self->fail(ec, "turn: write");
                if (!self->queue_.empty())
                    return self->writeNext();
                if (self->closed_)
                    self->shut();
            });
    }

    void read() {
        sock_.async_read_some(
            asio::buffer(chunk_),
            [self = this->shared_from_this()](boost::system::error_code ec, std::size_t n) {
                if (self->closed_)
                    return;
                if (ec)
                    return self->fail(ec, "turn: connection closed");
                self->framer_.Push(std::span(self->chunk_.data(), n));
                while (auto f = self->framer_.Next()) {
                    if (self->onMessage)
                        self->onMessage(f->kind, f->bytes);
                    if (self->closed_)
                        return;
                }
                // Tested once Next has nothing more to give, so the frames it did return are
                // already delivered. closed_ is set before shut so that a write aborted by it
                // reports nothing more.
                if (self->framer_.Failed()) {
                    self->closed_ = true;
                    self->shut();
                    if (auto cb = std::move(self->onClosed))
                        cb(base::Error::New("turn: bad framing"));
                    return;
                }
                self->read();
            });
    }

    // A broken connection can fail both the pending read and the pending write. The first to
    // arrive sets closed_ and closes the socket, which aborts the other; that one stops at the
    // check, so onClosed is not called twice.
    void fail(boost::system::error_code ec, const char *what) {
        if (closed_)
            return;
        closed_ = true;
        shut();
        if (auto cb = std::move(onClosed))
            cb(base::Errorf("{}: {}", what, ec.message()));
    }

    void shut() {
        boost::system::error_code ignored;
        linger_.cancel();
        sock_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        sock_.lowest_layer().close(ignored);
    }

    // Must stay ahead of linger_, which takes its executor from this member during construction.
    Socket sock_;
    asio::steady_timer linger_; // armed by Close while a write is out
    StreamFramer framer_;
    std::array<std::uint8_t, kReadChunk> chunk_{};
    std::deque<std::vector<std::uint8_t>> queue_;
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool closed_ = false;
};

using TlsSocket = asio::ssl::stream<tcp::socket>;

// The connect steps of one attempt, each bounded by one timer.
struct Dial : std::enable_shared_from_this<Dial> {
    Dial(asio::io_context &io, std::string h, asio::ssl::context *c,
         std::function<void(base::Result<std::shared_ptr<TurnStream>>)> d)
        : resolver(io), timer(io), host(std::move(h)), tls(c), done(std::move(d)) {
        if (tls)
            tlsConn = std::make_shared<StreamConn<TlsSocket>>(io, *tls);
        else
            tcpConn = std::make_shared<StreamConn<tcp::socket>>(io);
    }

    AddressFilter excluded;

    tcp::socket &lowest() { return tls ? tlsConn->socket().next_layer() : tcpConn->socket(); }

    // Ends the attempt. done is taken out before it is called, and handlers still pending test it
    // to see whether the outcome has been reported.
    void finish(base::Result<std::shared_ptr<TurnStream>> r) {
        timer.cancel();
        if (auto d = std::move(done))
            d(std::move(r));
    }

    void fail(const std::string &what, boost::system::error_code ec) {
        boost::system::error_code ignored;
        lowest().close(ignored);
        finish(base::Errorf("turn: {} {}: {}", what, host, ec.message()));
    }

    void start(std::uint16_t port) {
        // One deadline of 10 s spans all the steps: if resolving takes 4 s, connecting and the
        // handshake share the remaining 6.
        timer.expires_after(kConnectTimeout);
        timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || !self->done)
                return;
            self->resolver.cancel();
            boost::system::error_code ignored;
            // Closing the socket makes a pending connect or handshake complete with an error; its
            // handler then stops at the done check.
            self->lowest().close(ignored);
            self->finish(base::Errorf("turn: connect {}: timed out", self->host));
        });
        resolver.async_resolve(host, std::to_string(port),
                               [self = shared_from_this()](boost::system::error_code ec,
                                                           tcp::resolver::results_type rs) {
                                   if (!self->done)
                                       return;
                                   if (ec)
                                       return self->fail("resolve", ec);
                                   // An empty filter accepts every resolved address. If the filter
                                   // leaves none, the attempt fails before a socket is opened.
                                   std::vector<tcp::endpoint> usable;
                                   for (const auto &r : rs)
                                       if (!self->excluded ||
                                           !self->excluded(r.endpoint().address()))
                                           usable.push_back(r.endpoint());
                                   if (usable.empty())
                                       return self->finish(ErrInsideOwnTunnel(self->host));
                                   self->connect(std::move(usable));
                               });
    }

    void connect(std::vector<tcp::endpoint> rs) {
        asio::async_connect(
            lowest(), rs,
            [self = shared_from_this()](boost::system::error_code ec, const tcp::endpoint &) {
                if (!self->done)
                    return;
                if (ec)
                    return self->fail("connect", ec);
                boost::system::error_code ignored;
                self->lowest().set_option(tcp::no_delay(true), ignored);
                if (self->tls)
                    return self->handshake();
                // The read's handler cannot run before this one returns on the io thread, so the
                // caller can still set onMessage and onClosed inside connected without missing a
                // message.
                self->tcpConn->Start();
                self->finish(std::shared_ptr<TurnStream>(self->tcpConn));
            });
    }

    void handshake() {
        auto &s = tlsConn->socket();
        boost::system::error_code ec;
        // Parsed only as a test: an error means host is a name, not an address literal, and so
        // needs SNI.
        asio::ip::make_address(host, ec);
        // SNI carries names only (RFC 6066 §3); an address is still checked against the
        // certificate's IP entries by the verification below.
        if (ec && !SSL_set_tlsext_host_name(s.native_handle(), host.c_str()))
            return fail("tls sni", asio::error::invalid_argument);
        s.set_verify_mode(asio::ssl::verify_peer);
        // Set per stream because the context may be shared by connections to different hosts.
        // Without it a certificate with a valid chain would pass whichever host it names.
        s.set_verify_callback(asio::ssl::host_name_verification(host));
        s.async_handshake(asio::ssl::stream_base::client,
                          [self = shared_from_this()](boost::system::error_code ec) {
                              if (!self->done)
                                  return;
                              if (ec)
                                  return self->fail("tls handshake", ec);
                              self->tlsConn->Start();
                              self->finish(std::shared_ptr<TurnStream>(self->tlsConn));
                          });
    }

    tcp::resolver resolver;
    asio::steady_timer timer;
    std::string host;
    asio::ssl::context *tls;
    std::function<void(base::Result<std::shared_ptr<TurnStream>>)> done;
    std::shared_ptr<StreamConn<tcp::socket>> tcpConn;
    std::shared_ptr<StreamConn<TlsSocket>> tlsConn;
};

} // namespace

asio::ssl::context MakeTurnTlsContext() {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1);
    ctx.set_default_verify_paths();
    // By default an OpenSSL client finishes the handshake even when the certificate does not
    // verify; this makes it fail.
    ctx.set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

void ConnectTurnStream(asio::io_context &io, const std::string &host, std::uint16_t port,
                       asio::ssl::context *tls, AddressFilter excluded,
                       std::function<void(base::Result<std::shared_ptr<TurnStream>>)> connected) {
    // The pending handlers keep the Dial alive until the attempt ends, and connected runs later
    // from one of them, not from within this call.
    auto d = std::make_shared<Dial>(io, host, tls, std::move(connected));
    // Has to be in place before start, since the resolve handler reads it.
    d->excluded = std::move(excluded);
    d->start(port);
}

} // namespace oxa::webrtc::ice
