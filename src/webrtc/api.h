#pragma once
// The WebRTC stack as the rest of the system sees it: an API object per bind opening,
// peer connections made from it, and their data channels. The shapes follow the W3C
// WebRTC 1.0 interfaces that signalling relies on.
//
// Threading. Each Api owns one io thread; every peer connection, channel and socket of it
// lives there. Methods may be called from any thread, including from inside a callback;
// a call made on a thread other than the stack's is posted to it. Calls marked "waits"
// block the caller until the stack has done the work (on the stack's own thread they run
// at once); the others return without waiting. Callbacks run on the stack's thread, one at
// a time: they must hand work over to the caller's own tasks rather than block, and they
// may call back into the stack. Setting a callback waits until it is in place; one set
// after its event happened does not see it.
#include "base/error.h"
#include "webrtc/ice_servers.h"
#include "webrtc/sdp/init.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::webrtc {

using sdp::ICECandidateInit;
using sdp::SdpType;
using SessionDescription = sdp::SessionDescriptionInit;

// RTCPeerConnectionState.
enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view StateName(PeerConnectionState s); // "new", "connecting", ...

// RTCDataChannelState.
enum class DataChannelState { Connecting, Open, Closing, Closed };

// RTCConfiguration: the two members signalling sets; everything else is the stack's default.
struct Configuration {
    std::vector<ICEServer> iceServers;
    ICETransportPolicy iceTransportPolicy = ICETransportPolicy::All;
};

// RTCDataChannelInit.
struct DataChannelInit {
    bool ordered = true;
    std::optional<std::uint16_t> maxRetransmits;    // exclusive with maxPacketLifeTime
    std::optional<std::uint16_t> maxPacketLifeTime; // milliseconds
    std::string protocol;
    bool negotiated = false;         // true: both sides create it with the same id
    std::optional<std::uint16_t> id; // required when negotiated
};

// One message as it arrived. The receiver may take the bytes whatever the kind.
struct Message {
    bool isString = false;
    std::vector<std::uint8_t> data;
};

// A local candidate as gathered: its RFC 8839 attribute value, e.g.
// "842163049 1 udp 1677729535 192.0.2.3 45664 typ srflx raddr 10.0.1.1 rport 8998".
struct ICECandidate {
    std::string attribute;
    // RTCIceCandidate.toJSON() in the form every peer we meet accepts.
    ICECandidateInit ToJSON() const { return sdp::CandidateToJSON(attribute); }
};

// The remote end of the selected candidate pair. The address is the text the remote
// candidate carried (a `.local` name stays a name), or for a peer-reflexive candidate the
// address its checks came from.
struct CandidateAddress {
    std::string address;
    std::uint16_t port = 0;
};

// When a connection's transports came up, for timing a setup; unset until they have.
struct TransportTimes {
    std::optional<std::chrono::steady_clock::time_point> iceConnected, dtlsConnected;
    std::string pair; // the selected pair's candidate types, local/remote ("host/prflx")
};

// One end of the selected candidate pair, as a report shows it.
struct PathEnd {
    std::string type;    // "host", "srflx", "prflx" or "relay"
    std::string address; // "addr:port", "[addr]:port"; a remote `.local` name stays a name
    // A local relay candidate: the transport to its TURN server ("udp", "tcp", "tls") and
    // the server's URL.
    std::string relayTransport, relayURL;
};

// The path a connection's packets take.
struct PathInfo {
    std::optional<PathEnd> local, remote; // the selected pair; none before one is
    // Why the pair is relayed, or why there is none (the checks failed); else empty.
    std::string why;
    std::optional<std::chrono::microseconds> rtt;
    std::string rttSource; // "ice": the checks on the selected pair; "sctp": its smoothed RTT
};

// Why messages were dropped inside the node, counted per channel.
struct SendDrops {
    std::uint64_t notOpen = 0;   // sent before the channel opened or after it closed
    std::uint64_t tooLarge = 0;  // over the remote's max-message-size
    std::uint64_t waitedOut = 0; // the send queue did not drain in time
    std::uint64_t refused = 0;   // refused by the association on the stack thread itself
    std::uint64_t Total() const { return notOpen + tooLarge + waitedOut + refused; }
};

class DataChannel {
  public:
    virtual ~DataChannel() = default;

    virtual std::string Label() const = 0;
    virtual DataChannelState ReadyState() const = 0;

    virtual void OnOpen(std::function<void()> fn) = 0;
    // Once, when the channel closes for any reason (our Close, the remote's, the peer
    // connection's end).
    virtual void OnClose(std::function<void()> fn) = 0;
    virtual void OnMessage(std::function<void(Message)> fn) = 0;

    // Queues one binary message. While the channel's send queue is full the caller waits
    // for it to drain, as on a full socket buffer, for a bounded time. Fails when the
    // channel is not open, the message exceeds the remote's max-message-size, or the queue
    // did not drain in time (drops the stack counts and logs); delivery itself is as
    // reliable as the channel was made.
    virtual base::Error Send(std::span<const std::uint8_t> data) = 0;
    virtual base::Error SendText(std::string_view text) = 0;
    // Starts the closing handshake; OnClose follows. Does not wait.
    virtual void Close() = 0;
    // Send's drops so far, by reason; a stack that does not count them reports none.
    virtual SendDrops Drops() const { return {}; }
};

class PeerConnection {
  public:
    virtual ~PeerConnection() = default;

    // Waits. In-band channels (negotiated false) are announced once the connection is up.
    virtual base::Result<std::shared_ptr<DataChannel>>
    CreateDataChannel(std::string_view label, const DataChannelInit &init) = 0;

    // A channel the remote side announced. Its open event follows the handler, so an
    // OnOpen set inside the handler fires.
    virtual void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) = 0;
    // Each gathered local candidate; nullopt once gathering is complete.
    virtual void OnICECandidate(std::function<void(std::optional<ICECandidate>)> fn) = 0;
    virtual void OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) = 0;

    // Wait. Offers are written with a=setup:actpass; answers take active unless the offer
    // insisted on active.
    virtual base::Result<SessionDescription> CreateOffer() = 0;
    virtual base::Result<SessionDescription> CreateAnswer() = 0;
    // Wait. Setting the local description starts gathering; setting the remote one checks
    // it (malformed SDP, a wrong role or mid in an answer are errors) and starts checks.
    virtual base::Error SetLocalDescription(const SessionDescription &d) = 0;
    virtual base::Error SetRemoteDescription(const SessionDescription &d) = 0;
    // Waits. An empty candidate marks the end of the remote's candidates. Fails before a
    // remote description is set, and for text that is not a candidate.
    virtual base::Error AddICECandidate(const ICECandidateInit &c) = 0;

    // Waits.
    virtual PeerConnectionState ConnectionState() const = 0;
    // Waits. The remote address of the selected pair; nullopt before a pair is selected.
    virtual std::optional<CandidateAddress> SelectedRemote() const = 0;
    // Waits. A stack that does not keep them reports none.
    virtual TransportTimes Times() const { return {}; }
    // Waits. The selected pair, why it is what it is, and the path's round-trip time; a
    // stack that does not keep them reports none.
    virtual PathInfo Path() const { return {}; }

    // Waits. Closes every channel (their OnClose fire), then reports the closed state,
    // releases the connection's ICE agent, DTLS and SCTP, and drops every callback.
    // Calling it again does nothing.
    virtual void Close() = 0;
};

// How remote ".local" candidates are treated (RFC draft mdns-ice-candidates): resolved
// (query only) or refused; we never hide our own addresses.
enum class MulticastDNSMode { Disabled, QueryOnly };

class UDPMux; // one UDP socket shared by every peer connection's ICE traffic

struct Settings {
    MulticastDNSMode multicastDNS = MulticastDNSMode::Disabled;
    // Null: each peer connection opens sockets of its own.
    std::shared_ptr<UDPMux> udpMux;
    // Host candidates on loopback too (tests between two stacks on one host).
    bool includeLoopback = false;
    // Addresses this node's own tunnel carries (its interface addresses and the prefixes
    // routed into it): never gathered as host candidates, and remote candidates there are
    // ignored, so that ICE never picks a path through the tunnel it carries. Asked on the
    // stack's thread, so it must not block; empty: nothing is excluded.
    std::function<bool(std::string_view address)> ownTunnel;
};

class Api {
  public:
    virtual ~Api() = default;
    // Waits. Fails for a configuration the stack cannot use (an ICE URL that does not
    // parse, a TURN server without credentials).
    virtual base::Result<std::shared_ptr<PeerConnection>>
    NewPeerConnection(const Configuration &c) = 0;
    // Waits. Closes every peer connection made from this object and stops its thread.
    virtual void Close() = 0;
};

class UDPMux {
  public:
    virtual ~UDPMux() = default;
    virtual std::uint16_t LocalPort() const = 0;
    // Closes the socket; peer connections using it fail their checks from then on.
    virtual void Close() = 0;
};

// The stack's entry points, defined with its peer connection: one dual-stack UDP socket
// on [::]:port (0: the system picks; the system's error when it cannot be bound), and an
// API object with its own io thread.
base::Result<std::shared_ptr<UDPMux>> ListenUDPMux(std::uint16_t port);
base::Result<std::shared_ptr<Api>> NewApi(Settings settings);

} // namespace oxa::webrtc
