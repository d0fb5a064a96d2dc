#pragma once
// The session the server makes for each request: the remote peer's side of an exchange,
// handed to the bind once the initiation has identified it.
#include "base/chan.h"
#include "whip/session.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace oxa::whip::server {

class Session final : public whip::Session {
  public:
    Session(std::optional<config::Peer> peer, std::string sid);

    void ClearSrc() override { state_->ClearSrc(); }
    std::string ID() const override { return sid_; }
    base::Chan<Bytes> Messages() const override { return state_->msgs; }
    void SetSink(Sink sink) override { state_->setSink(std::move(sink)); }
    const config::Peer *Peer() const override { return state_->Peer(); }
    std::shared_ptr<webrtc::PeerConnection> PeerConnection() const override {
        return state_->pc.load();
    }
    // The open data channel, else the WebSocket (unless the peer has it disabled), else a
    // handshake response goes to the request waiting for it.
    base::Error Send(std::span<const std::uint8_t> packet) override;
    whip::Status Status() const override { return state_->Status(); }
    whip::Side Side() const override { return whip::Side::Server; }
    // Ends once its request has ended and it holds no open data channel (none came, it
    // closed, or ClearSrc or a retirement closed it): only the request gives it transports.
    base::Context Done() const override { return state_->Done(); }

    const std::shared_ptr<SessionState> &State() const { return state_; }
    std::shared_ptr<SessionState> SharedState() const override { return state_; }
    // A newer session took this one's id: tears it down now, and ends it once its request
    // has ended, even if that request opened a channel meanwhile.
    void Retire();
    // The request that made this session has ended and its tasks with it.
    void EndRequest();
    bool NoWebSocket() const { return nowsc_; }
    // Where Send hands the handshake response; only a request awaiting it takes it.
    base::Chan<Bytes> Responder() const { return responder_; }
    // The request awaits the response from before the initiation reaches the bind until
    // EndAwait, so a response that comes back at once is not lost.
    void BeginAwait() { awaiting_ = true; }
    void EndAwait();

  private:
    std::shared_ptr<SessionState> state_;
    // Holds one response between the bind's answer and the request's receive.
    base::Chan<Bytes> responder_{1};
    std::atomic<bool> awaiting_{false};
    std::atomic<bool> retired_{false};
    const std::string sid_;
    const bool nowsc_;
};

} // namespace oxa::whip::server
