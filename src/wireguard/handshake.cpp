// Handshakes: the handshake workers check each message as a whole (macs, load, cookies,
// rate) and hand it to its peer; peers send initiations and answer what they are handed.
#include "wireguard/device.h"
#include "wireguard/messages.h"

namespace oxa::wireguard {

namespace {

// Calendar time, unlike the steady Clock used for the timers, whose values mean nothing outside
// this run of the system.
int64_t wallNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// The worker owns the element from Pop to Put, so handleHandshake can return at any point without
// releasing it but must not keep pointers into its buffer. Several workers run this loop, so two
// messages for one peer may be handled at the same time.
void Device::handshakeWorker() {
    while (auto e = handshakeQueue_.Pop()) {
        handleHandshake(*e);
        pool_.Put(*e);
    }
}

// Checks run from cheap to dear: decoding, mac1, then cookie and rate under load, and only after
// those the public-key work of opening an initiation.
void Device::handleHandshake(Element *e) {
    const Time now = Clock::now();
    std::span<uint8_t> bytes{e->buf.data(), e->len};
    auto decoded = Decode(bytes);
    if (!decoded)
        return;

    // Cookie replies carry no mac1 or mac2, so they branch off before those checks. Their proof is
    // the sealed cookie, which opens only against the mac1 last sent to that peer.
    if (auto *reply = std::get_if<MessageCookieReply>(&*decoded)) {
        auto entry = indices_.Lookup(reply->receiver);
        if (!entry)
            return;
        if (!entry->peer->consumeCookieReply(*reply, now))
            log_.Verbosef("Could not decrypt invalid cookie response");
        return;
    }

    if (!cookieChecker_.CheckMac1(bytes)) {
        log_.Verbosef("Received packet with invalid mac1");
        return;
    }
    // The message in hand has already left the queue and is not counted.
    if (load_.UnderLoad(handshakeQueue_.Size(), now)) {
        auto src = e->endpoint->DstToBytes();
        // The message is dropped even when a reply goes out; the sender has to send a new one with
        // a mac2 made from the cookie.
        if (!cookieChecker_.CheckMac2(bytes, src, now)) {
            uint32_t sender = std::holds_alternative<MessageInitiation>(*decoded)
                                  ? std::get<MessageInitiation>(*decoded).sender
                                  : std::get<MessageResponse>(*decoded).sender;
            if (auto reply = cookieChecker_.CreateReply(bytes, sender, src, now)) {
                auto out = reply->Encode();
                std::span<const uint8_t> one[1] = {out};
                if (auto err = bind_->Send(one, e->endpoint))
                    log_.Errorf("Failed to send cookie reply: {}", err.Text());
            }
            return;
        }
        // Comes after mac2 on purpose: the source address is proven by then, so forged packets
        // cannot use up another address's allowance.
        if (!rateLimiter_.Allow(e->endpoint->DstIP().Bytes(), now))
            return;
    }

    if (auto *init = std::get_if<MessageInitiation>(&*decoded)) {
        std::optional<OpenedInitiation> opened;
        std::shared_ptr<Peer> peer;
        {
            // One hold covers both opening and lookup, so identity_ and peers_ cannot change in
            // between. The peer pointer is copied out so that handleInitiation runs without this
            // lock.
            std::shared_lock lk(peersMu_);
            opened = OpenInitiation(identity_, *init);
            if (opened) {
                auto it = peers_.find(opened->remoteStatic);
                if (it != peers_.end())
                    peer = it->second;
            }
        }
        if (!opened || !peer) {
            log_.Verbosef("Received invalid initiation message from {}",
                          e->endpoint->DstToString());
            return;
        }
        peer->handleInitiation(*opened, e->endpoint, bytes.size(), now);
        return;
    }

    auto &resp = std::get<MessageResponse>(*decoded);
    auto entry = indices_.Lookup(resp.receiver);
    // An entry that already has a keypair belongs to a finished handshake, so a repeated response
    // stops here.
    if (!entry || entry->keypair)
        return;
    entry->peer->handleResponse(resp, e->endpoint, bytes.size(), now);
}

// A retry skips the InitiationAllowed check. Locks are taken in the order peersMu_ (shared, inside
// withIdentity), then handshakeMu_; handleResponse keeps the same order.
void Peer::sendHandshakeInitiation(bool retry) {
    const Time now = Clock::now();
    if (!retry && !timers_.InitiationAllowed(now))
        return;
    std::array<uint8_t, MessageInitiation::kSize> out;
    bool created = dev_.withIdentity([&](const StaticIdentity &local) {
        std::lock_guard lk(handshakeMu_);
        if (!local.set)
            return false;
        // handshakeIndex_ is about to be overwritten, and the earlier entry could not be found for
        // removal afterwards.
        forgetHandshakeIndex();
        // The index is needed first because the message carries it. The null keypair marks a
        // handshake in flight, the only kind of entry for which handleHandshake accepts a
        // response. A failure below must remove it again.
        uint32_t idx = dev_.indices().Insert({shared_from_this(), nullptr});
        auto msg = handshake_.CreateInitiation(local, idx, Tai64n::Now());
        if (!msg) {
            dev_.indices().Remove(idx);
            return false;
        }
        handshakeIndex_ = idx;
        out = msg->Encode();
        // Works on the finished encoding, since a later change to the bytes would break the MACs.
        // Doing it under handshakeMu_ keeps the remembered mac1 that of the newest handshake
        // message.
        cookieGen_.AddMacs(out, now);
        return true;
    });
    if (!created)
        return;
    dev_.Log().Verbosef("{} - Sending handshake initiation", name_);
    // Recorded before sending and whatever the result, so a failed send still counts as an
    // initiation.
    timers_.onHandshakeInitiated(now, retry);
    sendHandshakeMessage(out, "initiation", now);
}

// A failed send leaves the packet timers alone, but timersChanged runs either way because the
// callers have already altered other timers.
void Peer::sendHandshakeMessage(std::span<const uint8_t> msg, std::string_view what, Time now) {
    std::span<const uint8_t> one[1] = {msg};
    if (auto err = sendBuffers(one)) {
        dev_.Log().Errorf("{} - Failed to send handshake {}: {}", name_, what, err.Text());
    } else {
        timers_.onAnyAuthenticatedPacketTraversal(now);
        timers_.onAnyAuthenticatedPacketSent(now);
    }
    timersChanged();
}

// The responder's side. Accepting, answering and deriving keys share one hold of handshakeMu_, so
// another worker cannot start a different handshake halfway. handshakeComplete is not called here,
// because the initiator has yet to show that it holds the keys.
void Peer::handleInitiation(const OpenedInitiation &opened, const EndpointPtr &from,
                            std::size_t size, Time now) {
    if (!running())
        return;
    std::array<uint8_t, MessageResponse::kSize> out;
    {
        std::lock_guard lk(handshakeMu_);
        auto accepted = handshake_.AcceptInitiation(opened, now);
        if (accepted != AcceptResult::accepted) {
            if (accepted == AcceptResult::replay || accepted == AcceptResult::flood)
                dev_.Log().Verbosef("{} - Received handshake initiation: replay or flood", name_);
            return;
        }
        forgetHandshakeIndex();
        uint32_t idx = dev_.indices().Insert({shared_from_this(), nullptr});
        auto resp = handshake_.CreateResponse(idx);
        if (!resp) {
            dev_.indices().Remove(idx);
            return;
        }
        handshakeIndex_ = idx;
        out = resp->Encode();
        cookieGen_.AddMacs(out, now);
        // Follows CreateResponse because the session keys also depend on what the response
        // contributes. The keys are installed before the response leaves, so the initiator's first
        // transport packet finds them.
        auto kp = handshake_.BeginSession(now);
        if (!kp)
            return;
        installKeypair(kp);
    }
    // Reached only for an accepted initiation, so a forged or replayed one cannot redirect the
    // peer's traffic.
    SetEndpointFromPacket(from);
    // Handshake messages count as received bytes, as the transmit side counts its own.
    rxBytes_.fetch_add(size, std::memory_order_relaxed);
    dev_.Log().Verbosef("{} - Received handshake initiation", name_);
    timers_.onAnyAuthenticatedPacketTraversal(now);
    timers_.onAnyAuthenticatedPacketReceived(now);
    timers_.onSessionDerived(now);
    dev_.Log().Verbosef("{} - Sending handshake response", name_);
    sendHandshakeMessage(out, "response", now);
}

void Peer::handleResponse(const MessageResponse &resp, const EndpointPtr &from, std::size_t size,
                          Time now) {
    // Consuming the response needs the local private key, so the identity is held steady until the
    // new keys are installed. Both locks are released before the timers and the keepalive below.
    bool consumed = dev_.withIdentity([&](const StaticIdentity &local) {
        std::lock_guard lk(handshakeMu_);
        if (!handshake_.ConsumeResponse(local, resp)) {
            dev_.Log().Verbosef("Received invalid response message from {}", from->DstToString());
            return false;
        }
        auto kp = handshake_.BeginSession(now);
        if (!kp)
            return false;
        installKeypair(kp);
        return true;
    });
    if (!consumed)
        return;
    SetEndpointFromPacket(from);
    rxBytes_.fetch_add(size, std::memory_order_relaxed);
    dev_.Log().Verbosef("{} - Received handshake response", name_);
    timers_.onAnyAuthenticatedPacketTraversal(now);
    timers_.onAnyAuthenticatedPacketReceived(now);
    timers_.onSessionDerived(now);
    handshakeComplete(now);
    // Confirms the keys to the responder, and carries anything already waiting.
    sendKeepalive();
}

bool Peer::consumeCookieReply(const MessageCookieReply &reply, Time now) {
    return cookieGen_.ConsumeReply(reply, now);
}

void Peer::handshakeComplete(Time now) {
    timers_.onHandshakeComplete(now);
    // The timers above take the steady `now`; this stored value needs wall-clock time instead.
    lastHandshakeNanos_.store(wallNanos());
    dev_.Log().Verbosef("{} - Handshake completed", name_);
}

} // namespace oxa::wireguard
