// A peer's state and lifecycle: its endpoint, keys, configuration and starting and
// stopping. Its send, receive, handshake and timer work lives with the device's parts of
// the same (send.cpp, receive.cpp, handshake.cpp, timer_loop.cpp).
#include "wireguard/peer.h"

#include "wireguard/device.h"

#include <sodium.h>

namespace oxa::wireguard {

namespace {

// Base64 of the 32-byte key is 44 characters ending in one '=', so b64 has room to spare. Starting
// at size - 5 = 39 takes characters 39 to 42, the last four before the padding.
std::string peerName(const crypto::PublicKey &k) {
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string s(b64);
    return "peer(" + s.substr(0, 4) + "\u2026" + s.substr(s.size() - 5, 4) + ")";
}

} // namespace

Peer::Peer(Device &dev, const crypto::PublicKey &key)
    : dev_(dev), publicKey_(key), name_(peerName(key)) {
    cookieGen_.Init(key);
}

Peer::~Peer() {
    stop();
}

void Peer::SetEndpointFromPacket(EndpointPtr ep) {
    std::lock_guard lk(endpointMu_);
    clearSrcOnSend_ = false;
    endpoint_ = std::move(ep);
}

EndpointPtr Peer::CurrentEndpoint() {
    std::lock_guard lk(endpointMu_);
    return endpoint_;
}

void Peer::setEndpoint(EndpointPtr ep) {
    std::lock_guard lk(endpointMu_);
    endpoint_ = std::move(ep);
}

std::optional<std::string> Peer::endpointText() {
    std::lock_guard lk(endpointMu_);
    if (!endpoint_)
        return std::nullopt;
    return endpoint_->DstToString();
}

void Peer::clearSrcOnNextSend() {
    std::lock_guard lk(endpointMu_);
    clearSrcOnSend_ = true;
}

void Peer::TransportLost() {
    timers_.onTransportLost(Clock::now());
    timersChanged();
}

void Peer::initHandshake(const StaticIdentity &local) {
    std::lock_guard lk(handshakeMu_);
    handshake_ = Handshake(local, publicKey_);
}

void Peer::setLocalIdentity(const StaticIdentity &local) {
    std::lock_guard lk(handshakeMu_);
    handshake_.SetLocal(local);
}

// Kept twice: the handshake mixes in its own copy and offers no getter, so presharedKey() reads
// the one stored here.
void Peer::setPresharedKey(const PresharedKey &psk) {
    std::lock_guard lk(handshakeMu_);
    presharedKey_ = psk;
    handshake_.SetPresharedKey(psk);
}

PresharedKey Peer::presharedKey() {
    std::lock_guard lk(handshakeMu_);
    return presharedKey_;
}

void Peer::setPersistentKeepalive(seconds interval) {
    timers_.SetPersistentKeepalive(interval, Clock::now());
}

void Peer::ExpireCurrentKeypairs() {
    {
        std::lock_guard lk(handshakeMu_);
        handshake_.Clear();
        // Must happen under the same lock as Clear, so that handshakeIndex_ never outlives the
        // handshake it stands for.
        forgetHandshakeIndex();
    }
    keypairs_.ExpireCurrent();
    timers_.AllowInitiationNow();
}

void Peer::forgetHandshakeIndex() {
    if (handshakeIndex_)
        dev_.indices().Remove(*handshakeIndex_);
    handshakeIndex_.reset();
}

// Touches handshakeIndex_, so the caller must hold handshakeMu_.
void Peer::installKeypair(const KeypairPtr &kp) {
    if (!dev_.indices().Swap(kp->localIndex, {shared_from_this(), kp}))
        kp->localIndex = dev_.indices().Insert({shared_from_this(), kp});
    // The entry now belongs to the keypair. Dropping the number without Remove keeps a later
    // forgetHandshakeIndex from deleting a live key's entry.
    if (handshakeIndex_ == kp->localIndex)
        handshakeIndex_.reset();
    for (auto &old : keypairs_.Install(kp))
        dev_.indices().Remove(old->localIndex);
}

void Peer::zeroKeys() {
    {
        std::lock_guard lk(handshakeMu_);
        handshake_.Clear();
        forgetHandshakeIndex();
    }
    for (auto &kp : keypairs_.Clear())
        dev_.indices().Remove(kp->localIndex);
}

// ---- lifecycle ----

void Peer::start() {
    std::lock_guard lk(lifeMu_);
    if (running_.load())
        return;
    dev_.Log().Verbosef("{} - Starting", name_);
    outbound_.Reopen();
    inbound_.Reopen();
    staged_.Reopen();
    timers_.Start();
    // Stored last, with release: whoever sees running() true also sees the queues reopened. The
    // threads wait for startWorkers.
    running_.store(true, std::memory_order_release);
}

void Peer::startWorkers() {
    if (workersUp_.load(std::memory_order_acquire))
        return;
    std::lock_guard lk(workersMu_);
    // Checked again under workersMu_, because stop() clears running_ before taking that lock:
    // either it finds workersUp_ set and joins the threads, or this call sees running_ false and
    // starts none.
    if (workersUp_.load() || !running())
        return;
    sender_ = std::thread([this] { sequentialSender(); });
    receiver_ = std::thread([this] { sequentialReceiver(); });
    workersUp_.store(true, std::memory_order_release);
}

// Joins both workers, so it must not run on either of them. A second call returns at the exchange.
void Peer::stop() {
    std::lock_guard lk(lifeMu_);
    if (!running_.exchange(false))
        return;
    dev_.Log().Verbosef("{} - Stopping", name_);
    timers_.Stop();
    // Closing comes before the joins: a worker blocked in Pop wakes only for an item or a closed
    // queue.
    outbound_.Close();
    inbound_.Close();
    {
        std::lock_guard wk(workersMu_);
        if (workersUp_.exchange(false)) {
            sender_.join();
            receiver_.join();
        } else {
            // No thread ever drained them: hand back what is still queued.
            drainClosed(outbound_);
            drainClosed(inbound_);
        }
    }
    dropStaged();
    // Keys go after the joins, when neither ordered worker runs any more.
    zeroKeys();
}

void Peer::drainClosed(BoundedQueue<Element *> &q) {
    // Closed: hand back what the crypto workers still finish for us.
    while (auto e = q.TryPop()) {
        (*e)->Await();
        dev_.pool().Put(*e);
    }
}

} // namespace oxa::wireguard
