#pragma once
// One ICE agent per peer connection, on the stack's shared UDP socket: gathers candidates
// (host, server-reflexive, relayed), resolves remote `.local` names, and drives the
// checklist with timers and the mux. Stack io thread only.
#include "webrtc/ice/candidate.h"
#include "webrtc/ice/checklist.h"
#include "webrtc/ice/ice_server.h"
#include "webrtc/ice/mdns.h"
#include "webrtc/ice/relay.h"
#include "webrtc/ice/udp_mux.h"
#include "webrtc/ice_servers.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace oxa::webrtc::ice {

constexpr std::size_t kMaxIceServers = 8;       // servers one connection asks
constexpr std::size_t kMaxPendingRemote = 1024; // candidates queued before resolution
constexpr int kSrflxAttempts = 4;               // binding requests to a STUN server
constexpr milliseconds kSrflxRetry{500};        // between them
constexpr std::size_t kUfragLength = 8;         // RFC 8445 §5.3: at least 4 characters
constexpr std::size_t kPwdLength = 24;          // at least 22; browsers refuse fewer

struct AgentSettings {
    std::vector<ICEServer> iceServers;
    ICETransportPolicy policy = ICETransportPolicy::All;
    bool controlling = false;
    bool includeLoopback = false; // host candidates on loopback (tests)
    MdnsResolver *mdns = nullptr; // null: remote `.local` candidates are dropped
    RelayFactory relayFactory;    // null: turn: servers are skipped
    // Host addresses; by default those of the up, non-loopback, non-link-local interfaces.
    std::function<std::vector<boost::asio::ip::address>()> hostAddresses;
    // Addresses inside this node's own tunnel: neither gathered nor paired with.
    AddressFilter ownTunnel;
};

// The host's interface addresses, as gathering uses them.
std::vector<boost::asio::ip::address> HostAddresses(bool includeLoopback);

class Agent : public std::enable_shared_from_this<Agent> {
  public:
    static std::shared_ptr<Agent> Create(boost::asio::io_context &io, UdpMux &mux,
                                         AgentSettings settings);
    ~Agent();

    const Credentials &LocalCredentials() const { return local_; }
    void SetRemoteCredentials(const std::string &ufrag, const std::string &pwd);
    // A trickled remote candidate; a `.local` one is resolved first.
    void AddRemoteCandidate(const Candidate &c);
    void EndOfRemoteCandidates();

    // Gathers once; onCandidate for each local candidate, then onGatheringDone.
    void Gather();

    // One datagram over the selected pair; dropped while there is none.
    void Send(std::span<const std::uint8_t> datagram);
    void Close();

    IceState State() const { return checklist_.State(); }
    bool Controlling() const { return checklist_.Controlling(); }
    // The remote address and port of the selected pair.
    std::optional<boost::asio::ip::udp::endpoint> SelectedRemote() const;
    const Checklist &Checks() const { return checklist_; }
    ICETransportPolicy Policy() const { return settings_.policy; }
    // The TURN server behind relay `via` (> 0): its URL without credentials and the
    // transport to it ("udp", "tcp", "tls"); null for any other via.
    struct RelayOrigin {
        std::string url, transport;
    };
    const RelayOrigin *Origin(int via) const;

    std::function<void(const Candidate &)> onCandidate;
    std::function<void()> onGatheringDone;
    std::function<void(IceState)> onState;
    std::function<void()> onSelected;
    std::function<void(std::span<const std::uint8_t>)> onData; // non-STUN from the selected pair

  private:
    Agent(boost::asio::io_context &io, UdpMux &mux, AgentSettings settings, Credentials local);
    void addLocal(Candidate c, int via);
    void gatherSrflx(const IceUrl &url);
    void gatherRelay(const IceUrl &url, const ICEServer &server, std::string text);
    void srflxAttempt(std::shared_ptr<struct SrflxQuery> q);
    void gatherStep(int delta);
    void addResolved(Candidate c);
    void onMuxStun(int via, const boost::asio::ip::udp::endpoint &from,
                   std::span<const std::uint8_t> d);
    void flush();
    void routeSelected();

    boost::asio::io_context &io_;
    UdpMux &mux_;
    AgentSettings settings_;
    Credentials local_;
    Checklist checklist_;
    boost::asio::steady_timer timer_;
    Time armed_ = Time::max(); // the deadline timer_ waits for
    UdpMux::Route ufragRoute_, dataRoute_;
    std::map<stun::TransactionId, UdpMux::Route> txRoutes_; // checks in flight (<= kMaxPairs)
    std::uint64_t sweptAt_ = 0; // checklist_.TransactionsEnded() when txRoutes_ was last swept
    std::vector<std::shared_ptr<Relay>> relays_; // via n is relays_[n - 1]
    std::vector<RelayOrigin> origins_;           // likewise
    std::size_t pendingRemote_ = 0;              // `.local` names being resolved
    bool remoteEnded_ = false;                   // the peer sent end-of-candidates
    int gathering_ = 0;                          // gathering steps still running
    bool gathered_ = false, closed_ = false;
    std::uint32_t hostPreference_ = 65535;
};

} // namespace oxa::webrtc::ice
