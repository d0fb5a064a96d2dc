// The stack's entry points: the shared socket with its io thread, and the API object that
// makes peer connections on it.
#include "base/log.h"
#include "webrtc/api.h"
#include "webrtc/ice/ice_server.h"
#include "webrtc/ice/mdns.h"
#include "webrtc/ice/turn_relay_factory.h"
#include "webrtc/ice/turn_stream.h"
#include "webrtc/ice/udp_mux.h"
#include "webrtc/loop.h"
#include "webrtc/peer_connection.h"

#include <boost/asio/ssl/context.hpp>

#include <vector>

namespace oxa::webrtc {

namespace {
// Returned both when the API object is marked closed and when its loop no longer yields a result.
const base::Error ErrApiClosed = base::Error::New("webrtc: the API object is closed");

// The socket runs on a thread of its own, which every API object made over it shares:
// one thread owns the socket and everything that reads from it.
class SharedMux final : public UDPMux {
  public:
    std::shared_ptr<Loop> loop;
    std::unique_ptr<ice::UdpMux> mux; // stack thread

    ~SharedMux() override {
        // The mux has to end on the thread that owns it, so it is destroyed there while the loop
        // still runs. Stopping first would leave no thread to do it on.
        loop->Run([this] { mux.reset(); });
        loop->Stop();
    }
    // port_ is set in ListenUDPMux before the object is handed out and not changed later, so
    // reading it needs no hop to the stack thread.
    std::uint16_t LocalPort() const override { return port_; }
    void Close() override {
        // Closes the socket but keeps the mux object, because API objects hold plain pointers to
        // it until they let go of this SharedMux.
        loop->Run([this] {
            if (mux)
                mux->Close();
        });
    }
    std::uint16_t port_ = 0;
};

// Public calls hop to the loop's thread with Run and wait for the outcome, which is why their
// lambdas may capture locals by reference. The members marked below are touched there alone, so
// they need no lock.
class ApiImpl final : public Api {
  public:
    ApiImpl(std::shared_ptr<Loop> loop, std::shared_ptr<SharedMux> shared)
        : loop_(std::move(loop)), sharedMux_(std::move(shared)) {}
    ~ApiImpl() override { Close(); }

    base::Error Open(const Settings &s, std::shared_ptr<dtls::Certificate> cert) {
        return *loop_->Run([&]() -> base::Error {
            // Made before any step that can fail: if Open returns an error, the destructor still
            // runs Close, which uses stack_.
            stack_ = std::make_shared<StackShared>();
            if (sharedMux_) {
                stack_->mux = sharedMux_->mux.get();
            } else {
                auto sock = ice::UdpMux::Listen(loop_->io, 0);
                if (!sock)
                    return sock.err();
                ownMux_ = std::make_unique<ice::UdpMux>(loop_->io, std::move(sock).value());
                stack_->mux = ownMux_.get();
            }
            if (!stack_->mux)
                return base::Error::New("webrtc: the shared socket is closed");
            if (s.multicastDNS == MulticastDNSMode::QueryOnly) {
                mdns_ = std::make_unique<ice::MdnsResolver>(loop_->io);
                stack_->mdns = mdns_.get();
            }
            // The factory's callback captures this, and peer connections share stack_ and may
            // outlive this object. Close therefore clears the factory while the object still
            // exists.
            stack_->relayFactory = ice::MakeRelayFactory(
                loop_->io, *stack_->mux, [this]() -> boost::asio::ssl::context & {
                    if (!tls_)
                        tls_ =
                            std::make_unique<boost::asio::ssl::context>(ice::MakeTurnTlsContext());
                    return *tls_;
                });
            stack_->certificate = std::move(cert);
            stack_->includeLoopback = s.includeLoopback;
            // The function is copied into the adapter, since s belongs to the caller and stack_
            // lives on after Open returns. Without a function in the settings, ownTunnel stays as
            // StackShared made it.
            if (s.ownTunnel)
                stack_->ownTunnel = [f = s.ownTunnel](const boost::asio::ip::address &a) {
                    return f(a.to_string());
                };
            return {};
        });
    }

    base::Result<std::shared_ptr<PeerConnection>>
    NewPeerConnection(const Configuration &c) override {
        // The configuration is checked on the caller's thread, before the hop: it touches no
        // shared state, and a bad URL costs the stack thread nothing.
        if (c.iceServers.size() > ice::kMaxIceServers)
            return base::Errorf("webrtc: more than {} ICE servers", ice::kMaxIceServers);
        for (auto &s : c.iceServers) {
            for (auto &u : s.urls) {
                auto url = ice::ParseIceUrl(u);
                if (!url)
                    return url.err();
                bool turn = url->scheme == ice::IceUrl::Scheme::turn ||
                            url->scheme == ice::IceUrl::Scheme::turns;
                // STUN URLs pass without credentials; for turn and turns both the username and the
                // credential must be set.
                if (turn && (s.username.empty() || s.credential.empty()))
                    return base::Errorf("webrtc: TURN server {} without credentials", u);
            }
        }
        auto r = loop_->Run([&]() -> base::Result<std::shared_ptr<PeerConnection>> {
            // Tested on the stack thread, where Close sets it, so a connection is either made
            // before Close and closed by it, or refused.
            if (closed_)
                return ErrApiClosed;
            auto pc = std::make_shared<PeerConnectionImpl>(loop_, stack_, c.iceServers,
                                                           c.iceTransportPolicy);
            // Entries of connections that are gone are dropped whenever a new one is made, which
            // keeps the list from growing over a long life.
            std::erase_if(pcs_, [](auto &w) { return w.expired(); });
            pcs_.push_back(pc);
            return std::shared_ptr<PeerConnection>(pc);
        });
        // An empty r means the loop did not yield a result. An error returned by the lambda sits
        // inside *r and is passed on below.
        if (!r)
            return ErrApiClosed;
        return std::move(*r);
    }

    void Close() override {
        loop_->Run([this] {
            if (closed_)
                return;
            closed_ = true;
            // Connections are closed first, while the resolver and the socket they work with are
            // still open. The list holds weak pointers, so those already released are skipped.
            for (auto &w : pcs_)
                if (auto pc = w.lock())
                    pc->CloseHere();
            pcs_.clear();
            if (mdns_)
                mdns_->Close();
            if (ownMux_)
                ownMux_->Close();
            // Stack-thread objects end on the stack thread (a shared one keeps running).
            mdns_.reset();
            stack_->relayFactory = nullptr;
        });
        if (!sharedMux_)
            loop_->Stop(); // the thread was ours alone
    }

  private:
    std::shared_ptr<Loop> loop_;
    std::shared_ptr<SharedMux> sharedMux_; // kept open while we use it
    // Stack thread only.
    std::shared_ptr<StackShared> stack_;
    std::unique_ptr<ice::UdpMux> ownMux_;
    std::unique_ptr<ice::MdnsResolver> mdns_;
    // Made when a TURN server over TLS is first dialled: loading the trust store takes tens
    // of milliseconds, and most openings never dial one.
    std::unique_ptr<boost::asio::ssl::context> tls_;
    // Weak, so the API object does not keep a connection alive after its user has dropped it.
    std::vector<std::weak_ptr<PeerConnectionImpl>> pcs_;
    bool closed_ = false;
};
} // namespace

// On failure m is the last owner, and its destructor stops the loop started here, so no thread is
// left behind.
base::Result<std::shared_ptr<UDPMux>> ListenUDPMux(std::uint16_t port) {
    auto m = std::make_shared<SharedMux>();
    m->loop = Loop::Start();
    auto err = *m->loop->Run([&]() -> base::Error {
        auto sock = ice::UdpMux::Listen(m->loop->io, port);
        if (!sock)
            return sock.err();
        m->mux = std::make_unique<ice::UdpMux>(m->loop->io, std::move(sock).value());
        m->port_ = m->mux->LocalPort();
        return {};
    });
    if (err)
        return err;
    return std::shared_ptr<UDPMux>(m);
}

base::Result<std::shared_ptr<Api>> NewApi(Settings settings) {
    // Generated before a loop is started, so a failure here leaves nothing to undo. Connections
    // made by this API object share the one certificate through stack_.
    auto cert = dtls::Certificate::Generate();
    if (!cert)
        return cert.err();
    std::shared_ptr<SharedMux> shared;
    std::shared_ptr<Loop> loop;
    if (settings.udpMux) {
        // UDPMux is an interface, but the stack needs the loop and mux inside SharedMux, so
        // another implementation is refused.
        shared = std::dynamic_pointer_cast<SharedMux>(settings.udpMux);
        if (!shared)
            return base::Error::New("webrtc: the UDP mux was not made by ListenUDPMux");
        // Taking over the mux's loop keeps the one-thread rule: this API object's work runs where
        // the socket is read.
        loop = shared->loop;
    } else {
        loop = Loop::Start();
    }
    auto api = std::make_shared<ApiImpl>(loop, shared);
    // If Open fails, api is released on return, and its destructor closes what was opened and
    // stops a loop of its own.
    if (auto err = api->Open(settings, std::move(cert).value()))
        return err;
    return std::shared_ptr<Api>(api);
}

} // namespace oxa::webrtc
