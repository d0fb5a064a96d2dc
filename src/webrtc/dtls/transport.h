#pragma once
// DTLS 1.2 over a datagram path, carrying the SCTP packets of one association. The
// handshake's certificates are self-signed: the peer is authenticated by comparing its
// certificate with the fingerprint from its SDP, and a mismatch fails the connection.
// Stack io thread only; the object itself is the DatagramTransport the layer above uses.
#include "base/error.h"
#include "webrtc/datagram.h"
#include "webrtc/dtls/certificate.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace oxa::webrtc::dtls {

// a=setup:active makes this side the DTLS client; passive the server.
enum class Role { client, server };

enum class State { created, connecting, connected, closed, failed };
const char *StateName(State s);

// The largest datagram put on the path: fits the smallest MTU met on the Internet paths
// browsers use, with room for IP, UDP and TURN ChannelData headers.
inline constexpr std::size_t kLinkMtu = 1200;

struct Config {
    std::shared_ptr<Certificate> certificate;
    Role role = Role::client;
    // From the remote a=fingerprint; checked once the handshake completes.
    Fingerprint remoteFingerprint;
};

class Transport final : public DatagramTransport, public std::enable_shared_from_this<Transport> {
  public:
    // Takes over lower.onReceive. Nothing is sent before Start.
    [[nodiscard]] static base::Result<std::shared_ptr<Transport>>
    Make(boost::asio::io_context &io, std::shared_ptr<DatagramTransport> lower, Config config);
    ~Transport() override;

    // Begins the handshake (the client sends its ClientHello at once).
    void Start();
    // Sends one application datagram as one record; dropped unless connected.
    void Send(std::span<const std::uint8_t> datagram) override;
    // Sends close_notify; no callbacks after it.
    void Close();

    State state() const { return state_; }
    Role role() const { return config_.role; }
    const base::Error &error() const { return error_; }
    // Application bytes one record can carry at kLinkMtu with the negotiated cipher.
    std::size_t DataMtu() const;
    // Datagrams refused before reaching OpenSSL (not DTLS, too short, too long).
    std::uint64_t droppedDatagrams() const { return dropped_; }

    // Called synchronously when the state changes (connected, closed, failed), outside any
    // OpenSSL call; the callee may Close.
    std::function<void(State, base::Error)> onStateChange;

  private:
    Transport(boost::asio::io_context &io, std::shared_ptr<DatagramTransport> lower, Config config);
    void receive(std::span<const std::uint8_t> datagram);
    void handshake();
    bool peerMatches(X509 *cert) const;
    void readRecords();
    void armRetransmit();
    void setState(State s, base::Error err = {});
    void fail(base::Error err);

    friend struct BioGlue;

    // All fields: stack io thread.
    boost::asio::io_context &io_;
    std::shared_ptr<DatagramTransport> lower_;
    Config config_;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    State state_ = State::created;
    base::Error error_;
    boost::asio::steady_timer onHandshakeRetransmit_;
    boost::asio::steady_timer onHandshakeDeadline_;
    std::span<const std::uint8_t> incoming_;      // the datagram the BIO hands OpenSSL next
    std::deque<std::vector<std::uint8_t>> early_; // datagrams that arrived before Start
    std::uint64_t dropped_ = 0;
    bool peerMismatch_ = false; // set by the verify callback
};

} // namespace oxa::webrtc::dtls
