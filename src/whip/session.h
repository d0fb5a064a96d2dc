#pragma once
// The session contract through which the bind uses every signalling session, the errors
// shared by both sides, and the state both kinds of session hold.
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/shared_cell.h"
#include "config/config.h"
#include "webrtc/api.h"
#include "whip/conn.h"
#include "whip/status.h"
#include "whip/timeline.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>

namespace oxa::whip {

inline const base::Error ErrPCConnectionFailed = base::Error::New("pc connection failed");
inline const base::Error ErrPCConnectionClosed = base::Error::New("pc connection closed");
// The client's negotiation found its signalling queues closed: the WebSocket reader ended.
inline const base::Error ErrSignlerClosed = base::Error::New("signler is closed");

class SessionState;

// Which end of the signalling a session is. A client session dials the peer's signalling
// addresses and can dial again; a server session came in on ours and cannot call back.
enum class Side { Client, Server };

class Session {
  public:
    virtual ~Session() = default;
    // Closes and drops the peer connection, then the WebSocket (1000 "clear src"). The
    // data channel reference goes with the channel's own close notification.
    virtual void ClearSrc() = 0;
    virtual std::string ID() const = 0;
    // Inbound WireGuard packets; buffered (kSessionQueue), never closed.
    virtual base::Chan<Bytes> Messages() const = 0;
    // The configured peer, or null for a server session of an unknown peer.
    virtual const config::Peer *Peer() const = 0;
    virtual std::shared_ptr<webrtc::PeerConnection> PeerConnection() const = 0;
    virtual base::Error Send(std::span<const std::uint8_t> packet) = 0;
    virtual whip::Status Status() const = 0;
    virtual whip::Side Side() const = 0;
    // Ends once the session can never deliver an inbound packet again, so that whoever
    // takes its Messages can stop. A session that may still gain a transport never ends.
    virtual base::Context Done() const = 0;
    // Where its data channels' packets go instead of Messages, from the stack's thread, so
    // that no task stands between the stack and the engine: sink takes a packet without
    // waiting, or refuses it (then it is dropped and counted). Null goes back to Messages.
    // The WebSocket's packets keep to Messages. A session without channels ignores it.
    using Sink = std::function<bool(Bytes &&)>;
    virtual void SetSink(Sink sink) { (void)sink; }
    // What the session holds for a report of its path; null for a session that has none.
    virtual std::shared_ptr<SessionState> SharedState() const { return nullptr; }
};

// Inbound packets a session holds while the bind is slow to take them; past this a data
// channel's packet is dropped (and counted), as a full socket buffer drops datagrams, so
// the stack's thread never waits. The WebSocket's reader waits for room instead.
constexpr std::size_t kSessionQueue = 256;

// What every session holds besides its own fields. Shared by the session and the
// callbacks of its peer connections (which hold it weakly), so every member is atomic or
// a channel.
class SessionState {
  public:
    explicit SessionState(std::optional<config::Peer> peer) : peer(std::move(peer)) {
        std::tie(done_, finish_) = base::WithCancel(base::Background());
    }

    const std::optional<config::Peer> peer;
    base::SharedCell<webrtc::PeerConnection> pc;
    base::SharedCell<webrtc::DataChannel> dc; // the open data channel
    base::SharedCell<MessageConn> conn;       // while packets ride the WebSocket
    std::atomic<std::uint32_t> status{0};
    base::Chan<Bytes> msgs{kSessionQueue};
    // An item each time the open data channel closes: the session lost its transport. One
    // deep: a loss nobody has taken yet stands for any that follow it.
    base::Chan<bool> lost{1};
    Timeline timeline;
    // Data-channel packets refused because the bind's queue (or msgs) was full.
    std::atomic<std::uint64_t> receiveDrops{0};
    // Why the latest setup failed, until a channel opens; null: it did not.
    base::SharedCell<const std::string> failure;

    void setStatus(whip::Status v) { SetStatus(status, v); }
    whip::Status Status() const {
        return whip::Status(static_cast<std::uint16_t>(status.load() & 0xFFFF));
    }
    const config::Peer *Peer() const { return peer ? &*peer : nullptr; }
    // Closes and drops pc, then conn with 1000 "clear src"; ends a sealed session.
    void ClearSrc();

    base::Context Done() const { return done_; }
    // No transport will be added from now on (a server session's request has ended, and
    // attempts run only within it): the session ends as soon as it holds no open data
    // channel, at once when it holds none now.
    void seal();
    // The data channel ch closed: it leaves dc unless a later channel took its place.
    void channelClosed(const std::shared_ptr<webrtc::DataChannel> &ch);
    // The first steps of both sides' Send: an empty packet is refused with the
    // closed-connection error; then the open data channel takes it, else the WebSocket
    // (when packets may ride it) as one binary message. nullopt: neither is there.
    std::optional<base::Error> sendOverTransports(std::span<const std::uint8_t> packet,
                                                  bool webSocketAllowed);
    // Replaces pc with a new connection and closes the one it replaces.
    void replacePC(std::shared_ptr<webrtc::PeerConnection> next);
    // A data channel's packet: to the sink when one is set, else to msgs; false when
    // refused.
    bool deliver(Bytes &&packet);
    void setSink(Session::Sink sink);

  private:
    std::mutex sinkMu_; // guards sink_
    Session::Sink sink_;
    // seal() and channelClosed() each write one of sealed_ and dc and then read the other,
    // so whichever comes second sees both and ends the session.
    std::atomic<bool> sealed_{false};
    base::Context done_;
    base::CancelFunc finish_;
};

} // namespace oxa::whip
