#pragma once
// The signalling client: one session per peer endpoint. A session stays idle until the
// engine sends a handshake initiation through it; that starts a connect on a task of the
// session's own, which dials one of the peer's signalling URLs, exchanges initiation and
// response, and negotiates a data channel.
#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "whip/attempt.h"
#include "whip/payload.h"
#include "whip/session.h"
#include "whip/signal.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace oxa::whip::client {

// The pause after a failed negotiation attempt before the next, while the WebSocket lasts.
inline constexpr std::chrono::seconds kRetryPause{1};
// How long the handshake response waits for whoever reads the session's packets. The
// reader may be gone (the engine replaced this endpoint meanwhile); the engine's sending
// thread must not wait for it for good, and WireGuard resends a handshake after 5 s.
inline constexpr std::chrono::seconds kResponseDelivery{5};
// Bounds on dialling the signalling server and on waiting for its reply, so that a server
// that accepts and stays silent cannot hold the session's connect for good. WireGuard
// resends its initiation after 5 s (Rekey-Timeout), which starts the next connect. The
// server answers within its own 5 s (with a refusal past them): its verdict gets a second
// more to arrive.
inline constexpr std::chrono::seconds kDialTimeout{5};
inline constexpr std::chrono::seconds kReplyTimeout{6};
// A call that failed (the peer's node is down, or its device is restarting and refuses) is
// made again with the same initiation this often while the engine still waits for its
// answer: the engine sends its next initiation only after its rekey timeout, and a peer
// that comes back should be reached well before that.
inline constexpr std::chrono::milliseconds kRedialPause{500};
inline constexpr std::chrono::seconds kRedialWindow{5}; // the engine's rekey timeout

inline const base::Error ErrWhipEmpty = base::Error::New("whip is empty");

// What the client needs of the live configuration.
using Config = PeerConnectionSource;

class Session;

class Client {
  public:
    explicit Client(std::shared_ptr<Config> cfg) : cfg_(std::move(cfg)) {}
    std::shared_ptr<Session> NewSession(config::Peer peer) const;

  private:
    std::shared_ptr<Config> cfg_;
};

class Session final : public whip::Session, public std::enable_shared_from_this<Session> {
  public:
    Session(std::shared_ptr<Config> cfg, config::Peer peer);

    // Also abandons a connect that has not had its reply yet, and the calls still being
    // made again for an earlier initiation.
    void ClearSrc() override;
    // The peer's endpoint string.
    std::string ID() const override { return state_->peer->Endpoint(); }
    std::shared_ptr<SessionState> SharedState() const override { return state_; }
    base::Chan<Bytes> Messages() const override { return state_->msgs; }
    void SetSink(Sink sink) override { state_->setSink(std::move(sink)); }
    const config::Peer *Peer() const override { return state_->Peer(); }
    std::shared_ptr<webrtc::PeerConnection> PeerConnection() const override {
        return state_->pc.load();
    }
    // The open data channel, else the WebSocket. A handshake initiation with neither is
    // taken as a datagram would be: it returns at once and the session's connect task
    // carries it (starting that task unless one runs; a newer initiation replaces one not
    // yet written). Only an empty signalling list fails it ("whip is empty").
    // The open data channel, else the WebSocket; a handshake initiation with neither runs
    // an exchange on the caller's task, and after a failed one again on a task of its own
    // (every kRedialPause, within kRedialWindow) until one succeeds, a transport appears, or
    // a newer initiation or ClearSrc takes over.
    base::Error Send(std::span<const std::uint8_t> packet) override;
    // One connect (dial, exchange, negotiation) on the caller's task, with its result.
    base::Error Connect(std::span<const std::uint8_t> initiation);
    whip::Status Status() const override { return state_->Status(); }
    whip::Side Side() const override { return whip::Side::Client; }
    // Never ends: the session dials again on the next initiation. The bind ends its
    // forwarding when the endpoint is replaced or reset.
    base::Context Done() const override { return state_->Done(); }

    const std::shared_ptr<SessionState> &State() const { return state_; }
    // Index into the peer's signalling URLs of the one dialled next.
    std::int64_t Tried() const { return tried_.load(); }

  private:
    // The connect task: connects with the newest initiation until none waits.
    void connectLoop();
    base::Error exchange(const base::Logger &log, std::span<const std::uint8_t> initiation);
    // The newest initiation that no connect has taken, emptied.
    Bytes takePending();

    std::shared_ptr<Config> cfg_;
    std::shared_ptr<SessionState> state_;
    std::atomic<std::int64_t> tried_{0};
    std::mutex connectMu_;     // guards pending_, connecting_, abandon_ and abandoned_
    Bytes pending_;            // an initiation waiting for the connect task
    bool connecting_ = false;  // the connect task runs
    base::CancelFunc abandon_; // ends the running connect's dial or reply wait
    bool abandoned_ = false;   // ClearSrc came during the running connect's setup
};

} // namespace oxa::whip::client
