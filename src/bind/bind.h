#pragma once
// The engine's packet transport over signalling sessions: every WireGuard endpoint is one
// session (a data channel, or the signalling WebSocket until the channel opens). Sessions
// the signalling server accepts become inbound endpoints; each peer endpoint string the
// engine parses becomes an outbound client session, filed by the peer's public key. Each
// opening runs a fresh WebRTC stack whose ICE traffic shares one UDP socket on the listen
// port.
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "httpx/conn_handler.h"
#include "webrtc/api.h"
#include "whip/client/client.h"
#include "whip/server/server.h"
#include "whip/session.h"
#include "wireguard/conn.h"

#include "bind/nat.h"
#include "bind/packet_queue.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::bind {

// Receive functions per opening: one, as in the engine's contract; the receive queue in
// front of it keeps a burst while the engine is busy, so more would only add wake-ups.
inline constexpr int kReceivers = 1;

inline const base::Error ErrEndpointImpl = base::Error::New("endpoint is not ravtel.Endpoint");

// What the bind and its signalling client and server need of the live configuration.
class Config : public whip::server::Config { // GetPeer, GetICEs, NewPeerConnection
  public:
    virtual std::vector<std::string> NATRoute() const = 0;
    // Every prefix this node's tunnel carries: its routes, then its NAT prefixes.
    virtual std::vector<std::string> AllRoute() const = 0;
    // Installs the stack instance of an open bind; nullptr withdraws it.
    virtual void SetWebrtc(std::shared_ptr<webrtc::Api> api) = 0;
};

// What every endpoint of the bind offers: its session's operations and the engine's.
// ClearSrc is both: it tears down the session's transports.
class WebrtcEndpoint : public wireguard::Endpoint, public whip::Session {
  public:
    // One operation for both bases.
    void ClearSrc() override = 0;
    // The session this endpoint carries.
    virtual const std::shared_ptr<whip::Session> &Sess() const = 0;
};
using WebrtcEndpointPtr = std::shared_ptr<WebrtcEndpoint>;

// The plain endpoint of one session. Safe for concurrent engine calls: it holds nothing
// but the session, which is.
class Endpoint : public WebrtcEndpoint {
  public:
    explicit Endpoint(std::shared_ptr<whip::Session> s) : sess_(std::move(s)) {}

    const std::shared_ptr<whip::Session> &Sess() const override { return sess_; }

    // Session operations, forwarded unchanged.
    void ClearSrc() override { sess_->ClearSrc(); }
    std::string ID() const override { return sess_->ID(); }
    base::Chan<whip::Bytes> Messages() const override { return sess_->Messages(); }
    void SetSink(Sink sink) override { sess_->SetSink(std::move(sink)); }
    const config::Peer *Peer() const override { return sess_->Peer(); }
    std::shared_ptr<webrtc::PeerConnection> PeerConnection() const override {
        return sess_->PeerConnection();
    }
    base::Error Send(std::span<const std::uint8_t> packet) override { return sess_->Send(packet); }
    whip::Status Status() const override { return sess_->Status(); }
    whip::Side Side() const override { return sess_->Side(); }
    base::Context Done() const override { return sess_->Done(); }

    // Engine operations.
    // The side, as the status report shows it: "127.0.0.1:1" for a client session,
    // "127.0.0.1:65535" for a server session.
    std::string SrcToString() const override;
    // The remote ICE address of the selected pair, or the placeholder coding the status.
    std::string DstToString() const override;
    // The session's ID: it stands for the remote address in cookie replies.
    std::vector<std::uint8_t> DstToBytes() const override;
    wireguard::IPAddr DstIP() const override { return {}; }
    wireguard::IPAddr SrcIP() const override { return {}; }

  private:
    const std::shared_ptr<whip::Session> sess_;
};

WebrtcEndpointPtr NewEndpoint(std::shared_ptr<whip::Session> s);

// An endpoint whose peer's inbound packets are translated into our address plan: the
// wrapped endpoint's session, carried as the plain endpoint carries it, plus the
// translation.
class NATEndpoint final : public Endpoint, public wireguard::NatHook {
  public:
    NATEndpoint(WebrtcEndpointPtr inner, NATAddrs addrs)
        : Endpoint(inner->Sess()), inner_(std::move(inner)), addrs_(addrs) {}

    const NATAddrs &Addrs() const { return addrs_; }
    const WebrtcEndpointPtr &Inner() const { return inner_; }

    wireguard::NatHook *AsNAT() override { return this; }
    // Reads only the fixed addresses, so concurrent calls on different packets are safe.
    void NAT(std::span<std::uint8_t> packet) override { RewriteNAT(packet, addrs_); }

  private:
    const WebrtcEndpointPtr inner_;
    const NATAddrs addrs_;
};

// The endpoint wrapped for translation when one of the configuration's NAT prefixes holds
// an IPv4 address of the endpoint's peer; the endpoint itself otherwise.
WebrtcEndpointPtr NAT(WebrtcEndpointPtr ep, const Config &cfg);

// The remote address text of a session: "[addr]:port" or "addr:port" of the selected
// pair's remote candidate ("redacted-ip.invalid" shown as 255.255.255.255), else
// "127.0.0.1:<status word + 1>".
std::string getPCRemote(const webrtc::PeerConnection *pc, whip::Status status);

class Bind final : public wireguard::Bind,
                   public httpx::ConnHandler,
                   public std::enable_shared_from_this<Bind> {
  public:
    // Opens the ICE socket of an opening: (the opening's context, settings to fill, port)
    // → actual port, raising its error. The socket must close when the context ends.
    using ListenFunc =
        std::function<std::uint16_t(const base::Context &, webrtc::Settings &, std::uint16_t)>;

    static std::shared_ptr<Bind> New(std::shared_ptr<Config> cfg);
    ~Bind() override;

    // One dual-stack UDP socket at port shared by every peer connection's ICE, remote
    // multicast DNS names resolved, our own addresses shown plainly.
    static std::uint16_t listenStdTry(const base::Context &ctx, webrtc::Settings &settings,
                                      std::uint16_t port);
    // The socket opener; empty: every peer connection opens sockets of its own. Set before
    // Open.
    ListenFunc listenTry = listenStdTry;

    // wireguard::Bind
    // A fresh stack instance over a new socket at port (0: the system picks), installed
    // into the configuration, and kReceivers receive functions of one packet per call.
    base::Result<wireguard::BindOpening> Open(std::uint16_t port) override;
    // Ends the opening and waits for its tasks, withdraws the stack instance, closes every
    // session's transports and forgets the outbound endpoints. Always succeeds.
    base::Error Close() override;
    base::Error SetMark(std::uint32_t) override { return {}; }
    base::Error Send(std::span<const std::span<const std::uint8_t>> bufs,
                     const wireguard::EndpointPtr &ep) override;
    base::Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view s) override;
    int BatchSize() override { return 1; }
    // Told when an outbound session's open data channel closes, and when an inbound session
    // ends before its opening does.
    void OnEndpointLost(std::function<void(const wireguard::EndpointPtr &)> fn) override;

    // httpx::ConnHandler: signalling requests go to the signalling server.
    void ServeHTTP(const base::Context &ctx, const httpx::RawRequest &req,
                   boost::asio::ip::tcp::socket conn) override;
    void ServeHTTP(const base::Context &ctx, const httpx::RawRequest &req,
                   yamux::Stream conn) override;

    whip::server::Server &Server() { return server_; }
    // Receive calls waiting for a packet right now.
    std::size_t Waiting() const { return packets_->Waiting(); }
    // Inbound packets dropped because the receive queue was full.
    std::uint64_t Dropped() const { return packets_->Dropped(); }
    // The outbound endpoint filed under a peer's public key, or null.
    WebrtcEndpointPtr Outbound(const std::string &pubkey) const;

  private:
    explicit Bind(std::shared_ptr<Config> cfg);

    // What one Open set up; everything of it ends with its context.
    struct Opening {
        base::Context ctx;
        base::CancelFunc cancel;
        std::shared_ptr<webrtc::Api> api;
        base::TaskGroup tasks; // the accept task and one handleConnect task per session
    };
    struct outbound {
        WebrtcEndpointPtr ep;
        base::CancelFunc stop; // ends its forwarding task
    };

    std::uint16_t initWebrtcTry(Opening &o, std::uint16_t port);
    wireguard::ReceiveFunc makeReceiveFunc(std::uint64_t generation);
    // Cancels the opening, waits for its tasks and closes its stack instance.
    void endOpening(const std::shared_ptr<Opening> &o);
    void accept(const std::shared_ptr<Opening> &o);
    // Files ep under key, clearing the transports of the endpoint it replaces and ending
    // that one's forwarding; the returned context ends when this entry goes in turn.
    base::Context storeNewOutbound(const std::string &key, WebrtcEndpointPtr ep);
    void resetOutbounds();
    void endpointLost(const wireguard::EndpointPtr &ep);

    const std::shared_ptr<Config> config_;
    whip::client::Client client_;
    whip::server::Server server_;
    base::Chan<std::shared_ptr<whip::Session>> sessions_; // the server's; unbuffered
    // Every session's inbound packets; each opening is a generation of it.
    const std::shared_ptr<PacketQueue> packets_ = std::make_shared<PacketQueue>();
    std::mutex openMu_;                // guards opening_; the engine never opens and closes at once
    std::shared_ptr<Opening> opening_; // null while closed
    mutable std::mutex outmux_;        // guards outbounds_
    std::map<std::string, outbound> outbounds_;
    std::mutex lostMu_; // guards onLost_
    std::function<void(const wireguard::EndpointPtr &)> onLost_;
    // One task per filed outbound endpoint (its packets and losses); last, so it ends first.
    base::TaskGroup forwarders_;
};

} // namespace oxa::bind
