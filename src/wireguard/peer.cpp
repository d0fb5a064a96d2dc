// A peer's send and receive sides: staging packets until keys exist, the ordered workers
// around the device's crypto workers, handshake initiations and keepalives.
#include "wireguard/peer.h"

#include "base/bytes.h"
#include "wireguard/device.h"
#include "wireguard/messages.h"

#include <sodium.h>

#include <cstring>

namespace oxa::wireguard {

namespace {

std::string peerName(const crypto::PublicKey &k) {
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string s(b64);
    return "peer(" + s.substr(0, 4) + "\u2026" + s.substr(s.size() - 5, 4) + ")";
}

int64_t wallNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Most messages gathered into one Send or TUN write.
constexpr std::size_t kMaxBatch = 128;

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

void Peer::TransportLost() {
    timers_.onTransportLost(Clock::now());
    timersChanged();
}

void Peer::ExpireCurrentKeypairs() {
    {
        std::lock_guard lk(handshakeMu_);
        handshake_.Clear();
        forgetHandshakeIndex();
    }
    keypairs_.ExpireCurrent();
    timers_.AllowInitiationNow();
}

void Peer::forgetHandshakeIndex() {
    if (handshakeIndex_)
        dev_.indices_.Remove(*handshakeIndex_);
    handshakeIndex_.reset();
}

void Peer::installKeypair(const KeypairPtr &kp) {
    if (!dev_.indices_.Swap(kp->localIndex, {shared_from_this(), kp}))
        kp->localIndex = dev_.indices_.Insert({shared_from_this(), kp});
    if (handshakeIndex_ == kp->localIndex)
        handshakeIndex_.reset();
    for (auto &old : keypairs_.Install(kp))
        dev_.indices_.Remove(old->localIndex);
}

void Peer::zeroKeys() {
    {
        std::lock_guard lk(handshakeMu_);
        handshake_.Clear();
        forgetHandshakeIndex();
    }
    for (auto &kp : keypairs_.Clear())
        dev_.indices_.Remove(kp->localIndex);
}

void Peer::timersChanged() {
    if (auto d = timers_.NextDeadline())
        dev_.kickTimers(*d);
}

void Peer::handshakeComplete(Time now) {
    timers_.onHandshakeComplete(now);
    lastHandshakeNanos_.store(wallNanos());
    dev_.log_.Verbosef("{} - Handshake completed", name_);
}

// ---- lifecycle ----

void Peer::start() {
    std::lock_guard lk(lifeMu_);
    if (running_.load())
        return;
    dev_.log_.Verbosef("{} - Starting", name_);
    outbound_.Reopen();
    inbound_.Reopen();
    staged_.Reopen();
    timers_.Start();
    running_.store(true, std::memory_order_release);
}

void Peer::startWorkers() {
    if (workersUp_.load(std::memory_order_acquire))
        return;
    std::lock_guard lk(workersMu_);
    if (workersUp_.load() || !running())
        return;
    sender_ = std::thread([this] { sequentialSender(); });
    receiver_ = std::thread([this] { sequentialReceiver(); });
    workersUp_.store(true, std::memory_order_release);
}

void Peer::stop() {
    std::lock_guard lk(lifeMu_);
    if (!running_.exchange(false))
        return;
    dev_.log_.Verbosef("{} - Stopping", name_);
    timers_.Stop();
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
    zeroKeys();
}

// ---- send side ----

void Peer::stagePacket(Element *e) {
    while (!staged_.TryPush(e)) {
        if (staged_.Closed()) {
            dev_.pool_.Put(e);
            return;
        }
        if (auto old = staged_.TryPop())
            dev_.pool_.Put(*old);
    }
}

void Peer::dropStaged() {
    while (auto e = staged_.TryPop())
        dev_.pool_.Put(*e);
}

void Peer::sendKeepalive() {
    if (staged_.Size() == 0 && running()) {
        if (Element *e = dev_.pool_.TryGet()) {
            e->len = 0;
            stagePacket(e);
        }
    }
    sendStagedPackets();
}

void Peer::sendStagedPackets() {
    if (staged_.Size() == 0)
        return;
    const Time now = Clock::now();
    KeypairPtr kp = keypairs_.Current();
    if (!kp || !kp->UsableForSend(now)) {
        sendHandshakeInitiation(false);
        return;
    }
    bool rekey = timers_.WantRekeyAfterSend(kp.get(), now);
    startWorkers();
    while (auto e = staged_.TryPop()) {
        Element *el = *e;
        auto counter = kp->NextSendCounter();
        if (!counter) {
            // Out of nonces: keep the packet for the next keys.
            stagePacket(el);
            rekey = true;
            break;
        }
        el->keypair = kp;
        el->counter = *counter;
        el->state.store(kElementPending, std::memory_order_relaxed);
        if (!outbound_.Push(el)) {
            dev_.pool_.Put(el);
            continue;
        }
        if (!dev_.encryptionQueue_.Push(el))
            el->Finish(kElementDropped);
    }
    if (rekey)
        sendHandshakeInitiation(false);
}

void Peer::sendHandshakeInitiation(bool retry) {
    const Time now = Clock::now();
    if (!retry && !timers_.InitiationAllowed(now))
        return;
    std::array<uint8_t, MessageInitiation::kSize> out;
    {
        std::shared_lock ilk(dev_.peersMu_);
        std::lock_guard lk(handshakeMu_);
        if (!dev_.identity_.set)
            return;
        forgetHandshakeIndex();
        uint32_t idx = dev_.indices_.Insert({shared_from_this(), nullptr});
        auto msg = handshake_.CreateInitiation(dev_.identity_, idx, Tai64n::Now());
        if (!msg) {
            dev_.indices_.Remove(idx);
            return;
        }
        handshakeIndex_ = idx;
        out = msg->Encode();
        cookieGen_.AddMacs(out, now);
    }
    dev_.log_.Verbosef("{} - Sending handshake initiation", name_);
    timers_.onHandshakeInitiated(now, retry);
    std::span<const uint8_t> one[1] = {out};
    if (auto err = sendBuffers(one)) {
        dev_.log_.Errorf("{} - Failed to send handshake initiation: {}", name_, err.Text());
    } else {
        timers_.onAnyAuthenticatedPacketTraversal(now);
        timers_.onAnyAuthenticatedPacketSent(now);
    }
    timersChanged();
}

base::Error Peer::sendBuffers(std::span<const std::span<const uint8_t>> bufs) {
    EndpointPtr ep;
    {
        std::lock_guard lk(endpointMu_);
        ep = endpoint_;
        if (ep && clearSrcOnSend_) {
            clearSrcOnSend_ = false;
            ep->ClearSrc();
        }
    }
    if (!ep)
        return base::Errorf("no known endpoint for peer");
    if (auto err = dev_.bind_->Send(bufs, ep))
        return err;
    uint64_t total = 0;
    for (auto &b : bufs)
        total += b.size();
    txBytes_.fetch_add(total, std::memory_order_relaxed);
    return {};
}

void Peer::sequentialSender() {
    Element *batch[kMaxBatch];
    std::span<const uint8_t> bufs[kMaxBatch];
    while (auto first = outbound_.Pop()) {
        std::size_t n = 0;
        bool data = false;
        auto add = [&](Element *el) {
            if (el->Await() != kElementDone) {
                dev_.pool_.Put(el);
                return;
            }
            // A message of header and tag only is a keepalive.
            data |= el->len > kMessageKeepaliveSize;
            batch[n] = el;
            bufs[n] = {el->buf.data(), el->len};
            ++n;
        };
        add(*first);
        while (n < kMaxBatch) {
            auto more = outbound_.TryPop();
            if (!more)
                break;
            add(*more);
        }
        if (n == 0)
            continue;
        const Time now = Clock::now();
        // The timers run whether or not the send went through: a failed one must still
        // arm the keepalive and the unanswered-data handshake, or an idle peer whose
        // transport died would never try again.
        timers_.onAnyAuthenticatedPacketTraversal(now);
        timers_.onAnyAuthenticatedPacketSent(now);
        if (data)
            timers_.onDataSent(now);
        timersChanged();
        if (auto err = sendBuffers({bufs, n}))
            dev_.log_.Errorf("{} - Failed to send data packets: {}", name_, err.Text());
        for (std::size_t i = 0; i < n; ++i)
            dev_.pool_.Put(batch[i]);
    }
    drainClosed(outbound_);
}

// ---- receive side ----

void Peer::sequentialReceiver() {
    Element *batch[kMaxBatch];
    while (auto first = inbound_.Pop()) {
        std::size_t n = 0;
        Element *next = *first;
        const Time now = Clock::now();
        bool data = false, authenticated = false;
        while (next) {
            Element *el = next;
            next = nullptr;
            if (n < kMaxBatch - 1)
                if (auto more = inbound_.TryPop())
                    next = *more;
            if (el->Await() != kElementDone || !el->keypair->replay.Accept(el->counter)) {
                dev_.pool_.Put(el);
                continue;
            }
            authenticated = true;
            {
                std::lock_guard lk(endpointMu_);
                clearSrcOnSend_ = false;
                if (endpoint_ != el->endpoint)
                    endpoint_ = el->endpoint;
            }
            std::vector<KeypairPtr> dropped;
            if (keypairs_.ReceivedWith(el->keypair, dropped)) {
                for (auto &kp : dropped)
                    dev_.indices_.Remove(kp->localIndex);
                handshakeComplete(now);
                sendStagedPackets();
            }
            rxBytes_.fetch_add(el->len, std::memory_order_relaxed);
            auto pkt = el->plain;
            if (pkt.empty()) {
                dev_.log_.Verbosef("{} - Receiving keepalive packet", name_);
                dev_.pool_.Put(el);
                continue;
            }
            data = true;
            std::size_t length;
            const uint8_t *src;
            std::size_t srcLen;
            if ((pkt[0] >> 4) == 4 && pkt.size() >= 20) {
                if (auto *nat = el->endpoint ? el->endpoint->AsNAT() : nullptr)
                    nat->NAT(pkt);
                length = base::LoadBe16(pkt.data() + 2);
                src = pkt.data() + 12;
                srcLen = 4;
                if (length < 20)
                    length = 0;
            } else if ((pkt[0] >> 4) == 6 && pkt.size() >= 40) {
                if (auto *nat = el->endpoint ? el->endpoint->AsNAT() : nullptr)
                    nat->NAT(pkt);
                length = std::size_t(base::LoadBe16(pkt.data() + 4)) + 40;
                src = pkt.data() + 8;
                srcLen = 16;
            } else {
                dev_.log_.Verbosef("{} - Packet with invalid IP version", name_);
                dev_.pool_.Put(el);
                continue;
            }
            if (length == 0 || length > pkt.size()) {
                dev_.log_.Verbosef("{} - Packet with invalid IP length", name_);
                dev_.pool_.Put(el);
                continue;
            }
            auto owner = dev_.allowedIPs_.Lookup({src, srcLen});
            if (!owner || owner->get() != this) {
                dev_.log_.Verbosef("{} - IPv{} packet with disallowed source address", name_,
                                   srcLen == 4 ? 4 : 6);
                dev_.pool_.Put(el);
                continue;
            }
            el->plain = pkt.first(length);
            batch[n++] = el;
        }
        if (authenticated) {
            timers_.onAnyAuthenticatedPacketReceived(now);
            timers_.onAnyAuthenticatedPacketTraversal(now);
            if (data)
                timers_.onDataReceived(now);
            if (timers_.WantRekeyAfterReceive(keypairs_.Current().get(), now))
                sendHandshakeInitiation(false);
            timersChanged();
        }
        if (n > 0) {
            dev_.writeToTun({batch, n});
            for (std::size_t i = 0; i < n; ++i)
                dev_.pool_.Put(batch[i]);
        }
    }
    drainClosed(inbound_);
}

void Peer::drainClosed(BoundedQueue<Element *> &q) {
    // Closed: hand back what the crypto workers still finish for us.
    while (auto e = q.TryPop()) {
        (*e)->Await();
        dev_.pool_.Put(*e);
    }
}

} // namespace oxa::wireguard
