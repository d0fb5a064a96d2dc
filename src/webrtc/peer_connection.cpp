/*
 * Runs one peer connection on the loop thread: public calls go through Loop::Run, which blocks the
 * caller, or runs in place when already on that thread, so the members need no lock. Offers and
 * answers move signaling_ along, and once both descriptions are known negotiate passes the outcome
 * to the transports and binds the channels to the association. Local candidates reach the user
 * through emit; the peer's reach the agent through addRemote. The transports come to exist with
 * the first offer, local or remote, and CloseHere ends the connection for good. To callers, a
 * stopped loop looks like a closed connection.
 */
#include "webrtc/peer_connection.h"

#include "crypto/random.h"

#include "base/log.h"

#include <fmt/format.h>

namespace oxa::webrtc {

namespace {
const base::Error ErrClosed = base::Error::New("webrtc: peer connection is closed");

// An empty outer optional means the stopped loop refused the call; it becomes the same error as a
// call on a closed connection. The Result inside passes through as it is.
template <class T> base::Result<T> Closed(std::optional<base::Result<T>> r) {
    if (!r)
        return ErrClosed;
    return std::move(*r);
}
base::Error Closed(std::optional<base::Error> r) {
    return r ? *r : ErrClosed;
}

// Shifting by 2 leaves 62 random bits, so the greatest value is 2^62 - 1.
std::uint64_t RandomSessionID() {
    std::uint64_t v = 0;
    crypto::RandomBytes(std::span(reinterpret_cast<std::uint8_t *>(&v), sizeof v));
    return v >> 2; // RFC 8866 §5.2: a number that fits a signed 64-bit integer, positive
}
} // namespace

PeerConnectionImpl::PeerConnectionImpl(std::shared_ptr<Loop> loop,
                                       std::shared_ptr<StackShared> shared,
                                       std::vector<ICEServer> servers, ICETransportPolicy policy)
    : loop_(std::move(loop)), shared_(std::move(shared)), servers_(std::move(servers)),
      policy_(policy), channels_(loop_), sessionID_(RandomSessionID()), deferred_(loop_->io) {}

// Run waits for CloseHere, so the members outlive it whichever thread drops the last reference.
PeerConnectionImpl::~PeerConnectionImpl() {
    if (!loop_->Run([this] { CloseHere(); }))
        CloseHere(); // the thread is gone: nothing runs concurrently any more
}

// The state and candidate callbacks are reported from inside the agent, DTLS, the
// association or a public call; deferred, user code runs from a handler of its own, where it
// may call back in (even Close, or dropping the connection) without finding the stack half
// way through a change. Nothing is delivered once the connection is closed.
template <class F> void PeerConnectionImpl::emit(F f) {
    // The weak reference keeps a queued callback from prolonging the connection's life, and
    // closed_ is read when the handler runs, not when it is queued. While f runs, self holds the
    // object even if user code drops its own last reference.
    deferred_.Defer([weak = weak_from_this(), f = std::move(f)]() mutable {
        if (auto self = weak.lock(); self && !self->closed_)
            f(*self);
    });
}

// Works once: later calls return at once, so the role given by the first call stands. The offering
// side passes true and becomes the controlling ICE agent. The callbacks set here capture a bare
// this, which is why CloseHere drops transports_ before the object goes.
void PeerConnectionImpl::ensureTransports(bool controlling) {
    if (transports_)
        return;
    ice::AgentSettings s;
    s.iceServers = servers_;
    s.policy = policy_;
    s.controlling = controlling;
    s.includeLoopback = shared_->includeLoopback;
    s.ownTunnel = shared_->ownTunnel;
    s.mdns = shared_->mdns;
    s.relayFactory = shared_->relayFactory;
    transports_ = Transports::Make(loop_->io, *shared_->mux, std::move(s));
    transports_->onState = [this](PeerConnectionState st) {
        emit([st](PeerConnectionImpl &pc) {
            if (pc.onState_)
                pc.onState_(st);
        });
    };
    auto &agent = transports_->Agent();
    agent.onCandidate = [this](const ice::Candidate &c) {
        std::string line = ice::FormatCandidate(c);
        // Cuts everything through the first colon: "candidate:1 1 udp" would leave "1 1 udp".
        // Without a colon, npos + 1 wraps to 0 and the line stays whole.
        ICECandidate out{line.substr(line.find(':') + 1)};
        emit([out](PeerConnectionImpl &pc) {
            if (pc.onCandidate_)
                pc.onCandidate_(out);
        });
    };
    // The user sees the end of gathering as an empty optional.
    agent.onGatheringDone = [this] {
        emit([](PeerConnectionImpl &pc) {
            if (pc.onCandidate_)
                pc.onCandidate_(std::nullopt);
        });
    };
}

base::Result<std::shared_ptr<DataChannel>>
PeerConnectionImpl::CreateDataChannel(std::string_view label, const DataChannelInit &init) {
    // Works before any offer exists: channels_ gets its association only later, when negotiate
    // calls Bind.
    return Closed(loop_->Run([&]() -> base::Result<std::shared_ptr<DataChannel>> {
        if (closed_)
            return ErrClosed;
        auto r = channels_.Create(label, init);
        if (!r)
            return r.err();
        return std::shared_ptr<DataChannel>(r.value());
    }));
}

void PeerConnectionImpl::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
    // fn can be captured by reference because Run returns only once the lambda has finished or was
    // refused.
    loop_->Run([&] { onDataChannel_ = std::move(fn); });
}
void PeerConnectionImpl::OnICECandidate(std::function<void(std::optional<ICECandidate>)> fn) {
    loop_->Run([&] { onCandidate_ = std::move(fn); });
}
void PeerConnectionImpl::OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) {
    loop_->Run([&] { onState_ = std::move(fn); });
}

base::Result<SessionDescription> PeerConnectionImpl::CreateOffer() {
    return Closed(loop_->Run([&]() -> base::Result<SessionDescription> {
        if (closed_)
            return ErrClosed;
        if (signaling_ == SignalingState::haveRemoteOffer)
            return base::Error::New("webrtc: cannot offer while answering");
        // The credentials belong to the agent, so it must exist before the offer is written.
        // signaling_ does not move here; SetLocalDescription does that.
        ensureTransports(true);
        auto &cred = transports_->Agent().LocalCredentials();
        auto d = MakeOffer({cred.ufrag, cred.pwd, shared_->certificate->Sha256(), sessionID_});
        return SessionDescription{SdpType::offer, sdp::Write(d)};
    }));
}

base::Result<SessionDescription> PeerConnectionImpl::CreateAnswer() {
    return Closed(loop_->Run([&]() -> base::Result<SessionDescription> {
        if (closed_)
            return ErrClosed;
        if (signaling_ != SignalingState::haveRemoteOffer)
            return base::Error::New("webrtc: no remote offer to answer");
        // transports_ and remote_ are both set here, since SetRemoteDescription fills them before
        // it enters haveRemoteOffer.
        auto &cred = transports_->Agent().LocalCredentials();
        auto d = MakeAnswer({cred.ufrag, cred.pwd, shared_->certificate->Sha256(), sessionID_},
                            *remote_);
        return SessionDescription{SdpType::answer, sdp::Write(d)};
    }));
}

base::Error PeerConnectionImpl::SetLocalDescription(const SessionDescription &d) {
    return Closed(loop_->Run([&]() -> base::Error {
        if (closed_)
            return ErrClosed;
        auto r = sdp::Parse(d.sdp);
        if (!r)
            return base::Wrapf(r.err(), "local description. {}", r.err().Text());
        if (d.type == SdpType::offer) {
            if (signaling_ == SignalingState::haveRemoteOffer)
                return base::Error::New("webrtc: local offer while answering");
            ensureTransports(true);
            // Kept for the peer's answer, which ReadRemote checks against this offer and negotiate
            // then pairs with it.
            localOffer_ = r.value();
            signaling_ = SignalingState::haveLocalOffer;
        } else if (d.type == SdpType::answer) {
            if (signaling_ != SignalingState::haveRemoteOffer)
                return base::Error::New("webrtc: local answer without a remote offer");
            // Our answer completes the exchange, so the transports are configured now. On failure
            // signaling_ stays haveRemoteOffer.
            if (auto err = negotiate(r.value(), *remote_))
                return err;
            signaling_ = SignalingState::stable;
        } else {
            return base::Errorf("webrtc: local description of type \"{}\" is not supported",
                                sdp::SdpTypeText(d.type));
        }
        // The peer's checks name the ufrag it read in our description, so one written for another
        // agent would never match this one.
        if (r->iceUfrag != transports_->Agent().LocalCredentials().ufrag)
            return base::Error::New("webrtc: local description carries foreign ICE credentials");
        // Gathering starts with the first local description accepted and is not started again by a
        // later one.
        if (!gathering_) {
            gathering_ = true;
            transports_->Agent().Gather();
        }
        return {};
    }));
}

// An offer is only stored, as the roles are not settled until our answer; an answer goes through
// negotiate at once. A refused answer leaves remote_ and signaling_ as they were.
base::Error PeerConnectionImpl::SetRemoteDescription(const SessionDescription &d) {
    return Closed(loop_->Run([&]() -> base::Error {
        if (closed_)
            return ErrClosed;
        auto r = ReadRemote(d, signaling_, localOffer_);
        if (!r)
            return r.err();
        if (d.type == SdpType::offer) {
            ensureTransports(false);
            remote_ = r.value();
            signaling_ = SignalingState::haveRemoteOffer;
        } else {
            if (auto err = negotiate(*localOffer_, r.value()))
                return err;
            remote_ = r.value();
            signaling_ = SignalingState::stable;
        }
        for (auto &c : remote_->candidates)
            (void)addRemote(c); // a bad line among good ones is skipped, as when trickled
        // Comes after the loop, so the agent has the description's own candidates before it hears
        // that no more follow.
        if (remote_->endOfCandidates)
            transports_->Agent().EndOfRemoteCandidates();
        return {};
    }));
}

// Argument order matters: Conclude derives our DTLS role by taking the first description as ours.
// Called with our answer from SetLocalDescription and with the peer's from SetRemoteDescription.
base::Error PeerConnectionImpl::negotiate(const sdp::Description &local,
                                          const sdp::Description &remote) {
    auto n = Conclude(local, remote);
    if (!n)
        return n.err();
    auto ch = transports_->Negotiate(n.value(), shared_->certificate);
    if (!ch)
        return ch.err();
    ch.value()->onDataChannel = [this](std::shared_ptr<sctp::DataChannel> inner) {
        remoteChannel(std::move(inner));
    };
    // The size passed on is the limit Conclude worked out from the peer's description and our own
    // cap.
    channels_.Bind(ch.value(), n->remoteMaxMessageSize);
    return {};
}

void PeerConnectionImpl::remoteChannel(std::shared_ptr<sctp::DataChannel> inner) {
    // Already a handler of its own (the association defers the announcement), and
    // messages the peer sent right behind its OPEN follow it: the user's handler must run
    // now, before them, so that the OnMessage it sets sees them.
    auto c = channels_.Adopt(std::move(inner));
    if (onDataChannel_)
        onDataChannel_(c);
    // Comes after the user's handler, so that callbacks it sets on the channel are in place. The
    // local c keeps the channel alive even if the handler keeps no copy.
    c->Opened();
}

base::Error PeerConnectionImpl::AddICECandidate(const ICECandidateInit &c) {
    return Closed(loop_->Run([&]() -> base::Error {
        if (closed_)
            return ErrClosed;
        // remote_ is set only after the transports exist, so this test also covers the uses of
        // transports_ below.
        if (!remote_)
            return base::Error::New("webrtc: candidate before the remote description");
        auto attr = sdp::CandidateAttribute(c);
        // An empty attribute is the peer's end-of-candidates signal, not a malformed line.
        if (attr.empty()) {
            transports_->Agent().EndOfRemoteCandidates();
            return {};
        }
        return addRemote(attr);
    }));
}

base::Error PeerConnectionImpl::addRemote(std::string_view attribute) {
    // Puts back the prefix that onCandidate cuts off on the way out.
    auto c = ice::ParseCandidate("candidate:" + std::string(attribute));
    if (!c)
        return c.err();
    // Bounds the memory a peer can take by trickling on and on. A candidate past the cap still
    // reaches the agent, but selectedRemoteHere can no longer find its signalled name.
    if (remembered_.size() < kMaxRemembered)
        remembered_.push_back(c.value());
    transports_->Agent().AddRemoteCandidate(c.value());
    return {};
}

PeerConnectionState PeerConnectionImpl::ConnectionState() const {
    auto r = loop_->Run([&] {
        if (closed_)
            return PeerConnectionState::Closed;
        return transports_ ? transports_->State() : PeerConnectionState::New;
    });
    return r.value_or(PeerConnectionState::Closed);
}

TransportTimes PeerConnectionImpl::Times() const {
    // CloseHere drops transports_, so after a close the times read as defaults.
    auto r = loop_->Run([&] { return transports_ ? transports_->Times() : TransportTimes{}; });
    return r.value_or(TransportTimes{});
}

PathInfo PeerConnectionImpl::Path() const {
    auto r = loop_->Run([&]() -> PathInfo {
        if (closed_ || !transports_)
            return {};
        PathInfo p = transports_->Path();
        // The remote end as it was signalled: a `.local` name stays a name.
        if (auto named = selectedRemoteHere();
            p.remote && named && named->address.ends_with(".local"))
            p.remote->address = fmt::format("{}:{}", named->address, named->port);
        return p;
    });
    return r.value_or(PathInfo{});
}

std::optional<CandidateAddress> PeerConnectionImpl::SelectedRemote() const {
    auto r = loop_->Run([&] { return selectedRemoteHere(); });
    // Run wraps the optional in another; value_or flattens them, so a stopped loop and no selected
    // pair both give nullopt.
    return r.value_or(std::nullopt);
}

std::optional<CandidateAddress> PeerConnectionImpl::selectedRemoteHere() const {
    if (closed_ || !transports_)
        return std::nullopt;
    auto ep = transports_->SelectedRemote();
    if (!ep)
        return std::nullopt;
    // The remote candidate as it was signalled: its address, or the `.local` name that
    // stood for it. One learned from a check shows the address the check came from: a
    // browser hides it from scripts, but this node is the connection's owner.
    std::optional<std::string> named;
    // A candidate with the selected address and port wins at once, even if a name on the same port
    // came earlier. Otherwise the last `.local` name on that port is taken: with "x.local"
    // signalled on port 5000 and a pair selected on port 5000, the result is "x.local" and 5000.
    for (auto &c : remembered_) {
        if (c.port != ep->port())
            continue;
        if (auto e = c.Endpoint(); e && e->address() == ep->address())
            return CandidateAddress{c.address, ep->port()};
        if (c.IsMdns())
            named = c.address;
    }
    return CandidateAddress{named.value_or(ep->address().to_string()), ep->port()};
}

void PeerConnectionImpl::Close() {
    loop_->Run([this] { CloseHere(); });
}

void PeerConnectionImpl::CloseHere() {
    if (closed_)
        return;
    // Set before anything is torn down: callbacks emitted from here on are dropped, and a nested
    // Close returns at once.
    closed_ = true;
    channels_.CloseAll();
    if (transports_) {
        // Silences the transports' own reports while they close; the final state is reported
        // below, exactly once.
        transports_->onState = nullptr;
        transports_->Close();
    }
    // Called directly because emit would drop it now that closed_ is set. Moving the function out
    // first lets the callback run from a local copy.
    if (auto fn = std::move(onState_))
        fn(PeerConnectionState::Closed);
    // Releases whatever the user's callbacks captured, which may include a reference to this very
    // connection that would otherwise keep it alive.
    onState_ = nullptr;
    onDataChannel_ = nullptr;
    onCandidate_ = nullptr;
    transports_.reset();
}

} // namespace oxa::webrtc
