#include "webrtc/transport.h"

#include "base/log.h"

#include <fmt/format.h>

namespace oxa::webrtc {

namespace {
// DTLS over whatever pair the agent has selected; the agent drops sends while it has none,
// and DTLS retransmits its flights over that gap.
class AgentPath final : public DatagramTransport {
  public:
    explicit AgentPath(std::weak_ptr<ice::Agent> a) : agent_(std::move(a)) {}
    void Send(std::span<const std::uint8_t> datagram) override {
        if (auto a = agent_.lock())
            a->Send(datagram);
    }

  private:
    std::weak_ptr<ice::Agent> agent_;
};
} // namespace

std::shared_ptr<Transports> Transports::Make(boost::asio::io_context &io, ice::UdpMux &mux,
                                             ice::AgentSettings settings) {
    auto t = std::shared_ptr<Transports>(new Transports(io));
    t->agent_ = ice::Agent::Create(io, mux, std::move(settings));
    auto path = std::make_shared<AgentPath>(t->agent_);
    t->path_ = path;
    std::weak_ptr<Transports> weak = t;
    t->agent_->onData = [p = path.get()](std::span<const std::uint8_t> d) {
        if (p->onReceive)
            p->onReceive(d);
    };
    t->agent_->onState = [weak](ice::IceState s) {
        if (auto self = weak.lock(); self && self->ice_) {
            self->ice_ = s;
            if (s == ice::IceState::connected)
                self->selected();
            self->update();
        }
    };
    return t;
}

Transports::~Transports() {
    Close();
}

base::Result<std::shared_ptr<sctp::Channels>>
Transports::Negotiate(const Negotiated &n, std::shared_ptr<dtls::Certificate> cert) {
    // A second negotiation would replace a running DTLS and association without closing them.
    if (dtls_)
        return base::Error::New("webrtc: renegotiation is not supported");
    dtls::Config dc;
    dc.certificate = std::move(cert);
    dc.role = n.dtlsClient ? dtls::Role::client : dtls::Role::server;
    dc.remoteFingerprint = n.remoteFingerprint;
    auto d = dtls::Transport::Make(io_, path_, std::move(dc));
    if (!d)
        return d.err();
    dtls_ = d.value();
    sctp::Config sc;
    sc.remotePort = n.remoteSctpPort;
    sc.pathMtu = dtls_->DataMtu();
    sc.pmtuLadder = sctp::PmtuLadder(sc.pathMtu, dtls::kLinkMtu);
    sc.remoteMaxMessageSize = n.remoteMaxMessageSize;
    assoc_ = sctp::Association::Make(io_, dtls_, sc);
    channels_ = sctp::Channels::Make(io_, assoc_, n.dtlsClient);

    std::weak_ptr<Transports> weak = shared_from_this();
    dtls_->onStateChange = [weak](dtls::State s, base::Error err) {
        auto self = weak.lock();
        if (!self)
            return;
        if (s == dtls::State::connected) {
            if (!self->times_.dtlsConnected)
                self->times_.dtlsConnected = std::chrono::steady_clock::now();
            if (auto e = self->assoc_->Start()) {
                base::Log().Warn("webrtc: SCTP association did not start", {{"error", e}});
                self->failed_ = true;
            }
        } else if (s == dtls::State::failed) {
            base::Log().Warn("webrtc: DTLS failed", {{"error", err}});
            self->failed_ = true;
        } else if (s == dtls::State::closed) {
            // close_notify: the peer is gone, and nothing of this connection comes back.
            base::Log().Debug("webrtc: the peer closed DTLS");
            self->failed_ = true;
        }
        self->update();
    };
    channels_->onStateChange = [weak](sctp::State s, base::Error err) {
        auto self = weak.lock();
        if (!self)
            return;
        if (s == sctp::State::failed) {
            base::Log().Warn("webrtc: SCTP association failed", {{"error", err}});
        } else if (s == sctp::State::closed) {
            // The peer aborted or shut the association down: its node is going away.
            base::Log().Debug("webrtc: the peer closed the SCTP association");
        } else {
            return;
        }
        self->failed_ = true;
        self->update();
    };

    ice_ = agent_->State();
    agent_->SetRemoteCredentials(n.remoteUfrag, n.remotePwd);
    if (ice_ == ice::IceState::connected)
        selected();
    update();
    return channels_;
}

// ICE is connected. DTLS starts on the nominated pair, not the first that worked: the selection may
// still move before nomination, and a flight sent to the pair the peer does not route would be lost
// until its retransmission a second later.
void Transports::selected() {
    timeConnected();
    if (dtls_ && !dtlsStarted_) {
        dtlsStarted_ = true;
        dtls_->Start();
    }
}

void Transports::timeConnected() {
    if (times_.iceConnected)
        return;
    times_.iceConnected = std::chrono::steady_clock::now();
    const ice::Checklist &c = agent_->Checks();
    if (const ice::CandidatePair *p = c.Selected())
        times_.pair = fmt::format("{}/{}", ice::TypeName(c.LocalCandidate(p->local).type),
                                  ice::TypeName(c.Remotes()[p->remote].type));
}

namespace {
std::string hostPort(const std::string &address, std::uint16_t port) {
    if (address.find(':') != std::string::npos)
        return fmt::format("[{}]:{}", address, port);
    return fmt::format("{}:{}", address, port);
}
} // namespace

PathInfo Transports::Path() const {
    PathInfo out;
    if (!agent_ || closed_)
        return out;
    const ice::Checklist &c = agent_->Checks();
    out.why = ice::ExplainPath(c, agent_->Policy() == ICETransportPolicy::Relay);
    if (const ice::CandidatePair *p = c.Selected()) {
        const ice::Candidate &l = c.LocalCandidate(p->local), &r = c.Remotes()[p->remote];
        PathEnd local{std::string(ice::TypeName(l.type)), hostPort(l.address, l.port), "", ""};
        if (const auto *origin = agent_->Origin(p->via)) {
            local.relayTransport = origin->transport;
            local.relayURL = origin->url;
        }
        out.local = std::move(local);
        out.remote =
            PathEnd{std::string(ice::TypeName(r.type)),
                    hostPort(p->remoteAddr.address().to_string(), p->remoteAddr.port()), "", ""};
        if (p->rtt) {
            out.rtt = std::chrono::duration_cast<std::chrono::microseconds>(*p->rtt);
            out.rttSource = "ice";
        }
    }
    if (!out.rtt && assoc_)
        if (auto srtt = assoc_->SmoothedRtt()) {
            out.rtt = *srtt;
            out.rttSource = "sctp";
        }
    return out;
}

std::optional<boost::asio::ip::udp::endpoint> Transports::SelectedRemote() const {
    if (!agent_ || closed_)
        return std::nullopt;
    return agent_->SelectedRemote();
}

void Transports::update() {
    PeerConnectionState s = PeerConnectionState::Connecting;
    if (closed_)
        s = PeerConnectionState::Closed;
    else if (failed_ || ice_ == ice::IceState::failed ||
             (dtls_ && dtls_->state() == dtls::State::failed))
        s = PeerConnectionState::Failed;
    else if (!ice_)
        s = PeerConnectionState::New;
    else if (ice_ == ice::IceState::disconnected)
        s = PeerConnectionState::Disconnected;
    else if (ice_ == ice::IceState::connected && dtls_ && dtls_->state() == dtls::State::connected)
        s = PeerConnectionState::Connected;
    // A failure is final until the connection is closed.
    if (s == state_ || (state_ == PeerConnectionState::Failed && s != PeerConnectionState::Closed))
        return;
    state_ = s;
    if (s == PeerConnectionState::Failed) {
        failed_ = true;
        endData();
    }
    if (onState)
        onState(s);
}

// A failed connection carries nothing again: its channels close now (their users learn it
// from their close events), and the peer, if it still hears us, learns it from the ABORT
// and close_notify. Deferred, since the failure may be reported from inside the agent or
// the association.
void Transports::endData() {
    deferred_.Defer([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->closed_)
            return;
        if (self->channels_) {
            self->channels_->onStateChange = nullptr;
            self->channels_->Close();
        }
        if (self->dtls_) {
            self->dtls_->onStateChange = nullptr;
            self->dtls_->Close();
        }
    });
}

void Transports::Close() {
    if (closed_)
        return;
    closed_ = true;
    if (channels_) {
        channels_->onStateChange = nullptr;
        channels_->onDataChannel = nullptr;
        channels_->Close();
    }
    if (dtls_) {
        dtls_->onStateChange = nullptr;
        dtls_->Close();
    }
    if (agent_) {
        agent_->onData = nullptr;
        agent_->onState = nullptr;
        agent_->onSelected = nullptr;
        agent_->onCandidate = nullptr;
        agent_->onGatheringDone = nullptr;
        agent_->Close();
    }
    update();
    onState = nullptr;
}

} // namespace oxa::webrtc
