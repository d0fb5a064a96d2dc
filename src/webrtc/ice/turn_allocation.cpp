#include "webrtc/ice/turn_allocation.h"

#include "webrtc/ice/turn_framing.h"

#include <algorithm>

namespace oxa::webrtc::ice {

namespace {

using stun::Class;
namespace method = stun::method;
namespace attr = stun::attr;
namespace code = stun::code;

// RFC 8656 §14.7: REQUESTED-TRANSPORT holds the protocol number in its first byte; 17 = UDP.
constexpr std::uint32_t kTransportUdp = 17u << 24;
// RFC 8656 §7.2: the lifetime an allocation gets when the server does not say.
constexpr std::uint32_t kDefaultLifetime = 600;
// A time that is never due: a refresh in flight, or nothing to do.
constexpr TurnAllocation::Time kNever = TurnAllocation::Time::max();

std::string describe(const stun::Message &m) {
    if (!m.unknownRequired.empty())
        return "unknown comprehension-required attribute";
    auto ec = m.GetErrorCode();
    if (!ec)
        return "error without ERROR-CODE";
    return ec->reason.empty() ? std::to_string(ec->code)
                              : std::to_string(ec->code) + " " + ec->reason;
}

int errorCode(const stun::Message &m) {
    auto ec = m.GetErrorCode();
    return ec ? ec->code : 0;
}

bool succeeded(const stun::Message &m) {
    return m.cls == Class::success && m.unknownRequired.empty();
}

} // namespace

TurnAllocation::TurnAllocation(Settings s) : s_(std::move(s)) {}

void TurnAllocation::Start(Time now) {
    if (state_ != State::created)
        return;
    state_ = State::requestedAllocation;
    stun::Message m(method::kAllocate, Class::request, {});
    m.AddU32(attr::kRequestedTransport, kTransportUdp);
    m.AddU32(attr::kLifetime, kDefaultLifetime);
    request(Kind::allocate, std::move(m), {}, now);
}

void TurnAllocation::authenticate(stun::Message &m) const {
    // RFC 8489 §9.2.4: every request after the 401 carries the long-term credentials.
    m.AddString(attr::kUsername, s_.username);
    m.AddString(attr::kRealm, realm_);
    m.AddString(attr::kNonce, nonce_);
}

bool TurnAllocation::request(Kind k, stun::Message m, const Endpoint &peer, Time now,
                             int staleRetries) {
    if (transactions_.size() >= kMaxTransactions)
        return false;
    m.cls = Class::request;
    m.transaction = stun::NewTransactionId();
    Transaction t{k, m, {}, peer, 0, staleRetries, s_.rto, now, authenticated_};
    if (authenticated_) {
        stun::Message signedMsg = m;
        authenticate(signedMsg);
        t.wire = stun::Encode(signedMsg, key_);
    } else {
        t.wire = stun::Encode(m);
    }
    auto id = m.transaction;
    sendTransaction(transactions_.emplace(id, std::move(t)).first->second, now);
    return true;
}

void TurnAllocation::sendTransaction(Transaction &t, Time now) {
    ++t.transmits;
    actions_.push_back(Transmit{t.wire, t.request.transaction});
    // RFC 8489 §6.2.1: over UDP retransmit after RTO, 2 RTO, 4 RTO, ... and give up Rm * RTO
    // after the last; over a stream the transport retransmits and Ti bounds the wait.
    if (s_.stream) {
        t.next = now + s_.streamTimeout;
    } else if (t.transmits < s_.maxTransmits) {
        t.next = now + t.rto;
        t.rto *= 2;
    } else {
        t.next = now + s_.rto * s_.lastWaitRtos;
    }
}

void TurnAllocation::OnStun(std::span<const std::uint8_t> raw, Time now) {
    auto decoded = stun::Decode(raw);
    if (!decoded)
        return;
    const stun::Message &m = *decoded;
    if (m.cls == Class::success || m.cls == Class::error)
        return onResponse(m, raw, now);
    // RFC 8656 §11.4: a Data indication from a peer with a permission.
    if (m.Is(method::kData, Class::indication) && state_ == State::allocated &&
        m.unknownRequired.empty()) {
        auto peer = m.GetXorAddress(attr::kXorPeerAddress);
        auto data = m.Find(attr::kData);
        if (!peer || !data || !permissions_.contains(peer->address()))
            return;
        ++stats_.indicationsIn;
        actions_.push_back(Deliver{*peer, data->value});
    }
}

void TurnAllocation::onResponse(const stun::Message &m, std::span<const std::uint8_t> raw,
                                Time now) {
    auto it = transactions_.find(m.transaction);
    if (it == transactions_.end())
        return;
    // RFC 8489 §9.2.5: with long-term credentials a response must prove it knows the key;
    // one that does not is ignored and the transaction goes on waiting.
    if (it->second.signedRequest) {
        bool hasIntegrity = m.integrityOffset != 0;
        if (hasIntegrity && !stun::CheckIntegrity(raw, m, key_))
            return;
        if (!hasIntegrity && m.cls == Class::success)
            return;
    }
    Transaction t = std::move(it->second);
    transactions_.erase(it);
    actions_.push_back(Forget{m.transaction});

    if (m.cls == Class::error) {
        int c = errorCode(m);
        auto nonce = m.GetString(attr::kNonce);
        // RFC 8489 §9.2.5: a 401 to the first, unsigned request names the realm and nonce;
        // a 438 hands out a fresh nonce. Either way the request goes again, signed.
        if (c == code::kUnauthorized && !t.signedRequest && nonce) {
            auto realm = m.GetString(attr::kRealm);
            if (!realm)
                return fail(base::Error::New("turn: 401 without a realm"));
            realm_ = *realm;
            nonce_ = *nonce;
            key_ = stun::LongTermKey(s_.username, realm_, s_.password);
            authenticated_ = true;
            request(t.kind, std::move(t.request), t.peer, now);
            return;
        }
        if (c == code::kStaleNonce && nonce && authenticated_ &&
            t.staleRetries < kStaleNonceRetries) {
            ++stats_.staleNonces;
            nonce_ = *nonce;
            if (auto realm = m.GetString(attr::kRealm); realm && *realm != realm_) {
                realm_ = *realm;
                key_ = stun::LongTermKey(s_.username, realm_, s_.password);
            }
            if (!request(t.kind, std::move(t.request), t.peer, now, t.staleRetries + 1))
                fail(base::Error::New("turn: too many requests in flight"));
            return;
        }
    }
    switch (t.kind) {
    case Kind::allocate:
        return onAllocateResponse(t, m, now);
    case Kind::refresh:
        return onRefreshResponse(t, m, now);
    case Kind::permission:
        return onPermissionResponse(t, m, now);
    case Kind::channelBind:
        return onChannelResponse(t, m, now);
    case Kind::deallocate:
        return onDeallocateResponse(m);
    }
}

namespace {

TurnAllocation::Time refreshTime(TurnAllocation::Time now, std::uint32_t lifetime) {
    auto life = std::chrono::seconds(lifetime);
    auto early = life > 2 * TurnAllocation::kRefreshMargin ? life - TurnAllocation::kRefreshMargin
                                                           : life / 2;
    return now + early;
}

} // namespace

void TurnAllocation::onAllocateResponse(Transaction &, const stun::Message &m, Time now) {
    if (state_ != State::requestedAllocation)
        return;
    if (!succeeded(m))
        return fail(base::Errorf("turn: allocate refused: {}", describe(m)));
    auto relayed = m.GetXorAddress(attr::kXorRelayedAddress);
    if (!relayed)
        return fail(base::Error::New("turn: allocation without a relayed address"));
    relayed_ = *relayed;
    mapped_ = m.GetXorAddress(attr::kXorMappedAddress).value_or(Endpoint{});
    state_ = State::allocated;
    refreshAt_ = refreshTime(now, m.GetU32(attr::kLifetime).value_or(kDefaultLifetime));
    actions_.push_back(Allocated{relayed_, mapped_});
}

void TurnAllocation::onRefreshResponse(Transaction &, const stun::Message &m, Time now) {
    if (state_ != State::allocated)
        return;
    if (!succeeded(m))
        return fail(base::Errorf("turn: refresh refused: {}", describe(m)));
    ++stats_.refreshes;
    refreshAt_ = refreshTime(now, m.GetU32(attr::kLifetime).value_or(kDefaultLifetime));
}

void TurnAllocation::onPermissionResponse(Transaction &t, const stun::Message &m, Time now) {
    auto it = permissions_.find(t.peer.address());
    if (it == permissions_.end())
        return;
    Permission &p = it->second;
    p.requested = false;
    if (errorCode(m) == code::kAllocationMismatch)
        return lostOnServer(m);
    if (!succeeded(m)) {
        // A refused peer (403 for an address the server will not relay to) costs only
        // its own datagrams; channels to it go with it.
        permissions_.erase(it);
        std::erase_if(channels_,
                      [&](const auto &c) { return c.first.address() == t.peer.address(); });
        return;
    }
    p.installed = true;
    p.refreshAt = now + kPermissionRefresh;
    auto queued = std::exchange(p.queued, {});
    for (auto &[peer, data] : queued)
        sendData(peer, data, now);
}

void TurnAllocation::onChannelResponse(Transaction &t, const stun::Message &m, Time now) {
    auto it = channels_.find(t.peer);
    if (it == channels_.end())
        return;
    if (errorCode(m) == code::kAllocationMismatch)
        return lostOnServer(m);
    if (!succeeded(m)) {
        // Send indications keep carrying this peer's datagrams.
        it->second.phase = Channel::Phase::refused;
        it->second.refreshAt = kNever;
        return;
    }
    it->second.phase = Channel::Phase::bound;
    it->second.refreshAt = now + kChannelRefresh;
}

// 437 (Allocation Mismatch, RFC 8656) answers a request that needs an allocation the server
// does not have: it restarted, or the allocation expired there. Nothing sent through this one
// arrives any more, and its users must get a fresh one rather than ask for permissions in vain.
void TurnAllocation::lostOnServer(const stun::Message &m) {
    fail(base::Errorf("turn: the server no longer has the allocation: {}", describe(m)));
}

void TurnAllocation::onDeallocateResponse(const stun::Message &m) {
    if (state_ != State::requestedDeallocation)
        return;
    state_ = State::deallocated;
    // 437: the server no longer has the allocation, which is what was asked for.
    if (succeeded(m) || errorCode(m) == code::kAllocationMismatch)
        actions_.push_back(Deallocated{});
    else
        actions_.push_back(Deallocated{base::Errorf("turn: deallocate refused: {}", describe(m))});
}

std::optional<TurnAllocation::Delivery>
TurnAllocation::OnChannelData(std::span<const std::uint8_t> raw) {
    if (state_ != State::allocated)
        return std::nullopt;
    auto cd = ParseChannelData(raw);
    if (!cd)
        return std::nullopt;
    auto it = channelPeers_.find(cd->channel);
    if (it == channelPeers_.end())
        return std::nullopt;
    ++stats_.channelDataIn;
    return Delivery{it->second, cd->payload};
}

void TurnAllocation::SendTo(const Endpoint &peer, std::span<const std::uint8_t> data, Time now) {
    if (state_ != State::allocated)
        return;
    // RFC 8656 §9.1: a permission is for the relayed address's family only.
    if (peer.address().is_v4() != relayed_.address().is_v4())
        return;
    auto it = permissions_.find(peer.address());
    if (it == permissions_.end()) {
        if (permissions_.size() >= kMaxPeers)
            return;
        it = permissions_.emplace(peer.address(), Permission{}).first;
        requestPermission(peer.address(), now);
    }
    Permission &p = it->second;
    p.lastUsed = now;
    if (!p.installed) {
        if (p.queued.size() < kQueuedPerPeer)
            p.queued.emplace_back(peer, std::vector<std::uint8_t>(data.begin(), data.end()));
        return;
    }
    sendData(peer, data, now);
}

void TurnAllocation::sendData(const Endpoint &peer, std::span<const std::uint8_t> data, Time now) {
    auto ch = channels_.find(peer);
    if (ch != channels_.end() && ch->second.phase == Channel::Phase::bound) {
        ch->second.lastUsed = now;
        ++stats_.channelDataOut;
        actions_.push_back(Transmit{EncodeChannelData(ch->second.number, data, s_.stream), {}});
        return;
    }
    // RFC 8656 §11.1: a Send indication, unauthenticated.
    stun::Message ind(method::kSend, Class::indication, stun::NewTransactionId());
    ind.AddXorAddress(attr::kXorPeerAddress, peer);
    ind.Add(attr::kData, data);
    ++stats_.indicationsOut;
    actions_.push_back(Transmit{stun::Encode(ind), {}});
    if (s_.bindChannels && ch == channels_.end() && channels_.size() < kMaxPeers &&
        nextChannel_ <= kMaxChannel) {
        std::uint16_t number = nextChannel_++;
        channels_.emplace(peer, Channel{number, Channel::Phase::requested, kNever, now});
        channelPeers_[number] = peer;
        requestChannel(peer, number, now);
    }
}

void TurnAllocation::requestPermission(boost::asio::ip::address addr, Time now) {
    auto it = permissions_.find(addr);
    if (it == permissions_.end())
        return;
    it->second.requested = true;
    it->second.refreshAt = kNever;
    stun::Message m(method::kCreatePermission, Class::request, {});
    m.AddXorAddress(attr::kXorPeerAddress, Endpoint(addr, 0));
    if (!request(Kind::permission, std::move(m), Endpoint(addr, 0), now))
        permissions_.erase(it);
}

void TurnAllocation::requestChannel(const Endpoint &peer, std::uint16_t number, Time now) {
    // RFC 8656 §14.1: CHANNEL-NUMBER is the number followed by two reserved bytes.
    stun::Message m(method::kChannelBind, Class::request, {});
    m.AddU32(attr::kChannelNumber, std::uint32_t(number) << 16);
    m.AddXorAddress(attr::kXorPeerAddress, peer);
    if (!request(Kind::channelBind, std::move(m), peer, now)) {
        auto it = channels_.find(peer);
        if (it != channels_.end())
            it->second.phase = Channel::Phase::refused;
    }
}

void TurnAllocation::OnTimer(Time now) {
    std::vector<stun::TransactionId> due;
    for (auto &[id, t] : transactions_)
        if (t.next <= now)
            due.push_back(id);
    for (auto &id : due) {
        auto it = transactions_.find(id);
        if (it == transactions_.end())
            continue;
        Transaction &t = it->second;
        if (!s_.stream && t.transmits < s_.maxTransmits) {
            sendTransaction(t, now);
            continue;
        }
        Kind kind = t.kind;
        transactions_.erase(it);
        actions_.push_back(Forget{id});
        if (kind == Kind::deallocate) {
            state_ = State::deallocated;
            actions_.push_back(Deallocated{base::Error::New("turn: deallocate: no answer")});
            return;
        }
        // Whatever the request, a server that stops answering has lost the allocation.
        return fail(base::Error::New("turn: server does not answer"));
    }
    refreshDue(now);
}

void TurnAllocation::Probe(Time now) {
    if (state_ != State::allocated || refreshAt_ == kNever)
        return;
    refreshAt_ = now;
    refreshDue(now);
}

void TurnAllocation::refreshDue(Time now) {
    if (state_ != State::allocated)
        return;
    if (refreshAt_ <= now) {
        refreshAt_ = kNever;
        // RFC 8656 §7.1: asking for the lifetime again; without it a server may keep
        // whatever it picked, or apply a different default.
        stun::Message m(method::kRefresh, Class::request, {});
        m.AddU32(attr::kLifetime, kDefaultLifetime);
        request(Kind::refresh, std::move(m), {}, now);
    }
    for (auto it = permissions_.begin(); it != permissions_.end();) {
        Permission &p = it->second;
        if (!p.installed || p.requested || p.refreshAt > now) {
            ++it;
            continue;
        }
        if (now - p.lastUsed >= kPermissionRefresh) {
            // Not used since it was made or refreshed: let it lapse on the server too,
            // with the channels to that address.
            std::erase_if(channels_, [&](const auto &c) { return c.first.address() == it->first; });
            it = permissions_.erase(it);
            continue;
        }
        requestPermission((it++)->first, now);
    }
    for (auto &[peer, c] : channels_) {
        if (c.phase != Channel::Phase::bound || c.refreshAt > now)
            continue;
        c.refreshAt = kNever;
        if (now - c.lastUsed >= kChannelRefresh) {
            // Not used since the last bind: lapses on the server; its number is not reused,
            // and the peer falls back to Send indications.
            c.phase = Channel::Phase::refused;
            continue;
        }
        requestChannel(peer, c.number, now);
    }
}

void TurnAllocation::Close(Time now) {
    switch (state_) {
    case State::allocated: {
        dropTransactions();
        permissions_.clear();
        state_ = State::requestedDeallocation;
        // RFC 8656 §7.3: a Refresh with LIFETIME 0 deletes the allocation.
        stun::Message m(method::kRefresh, Class::request, {});
        m.AddU32(attr::kLifetime, 0);
        request(Kind::deallocate, std::move(m), {}, now);
        return;
    }
    case State::created:
    case State::requestedAllocation:
        dropTransactions();
        state_ = State::deallocated;
        actions_.push_back(Deallocated{});
        return;
    default:
        return;
    }
}

void TurnAllocation::OnConnectionLost(base::Error err) {
    if (state_ == State::requestedDeallocation) {
        // RFC 8656 §3.1: over TCP and TLS the allocation ends with its connection.
        dropTransactions();
        state_ = State::deallocated;
        actions_.push_back(Deallocated{});
        return;
    }
    fail(std::move(err));
}

void TurnAllocation::fail(base::Error err) {
    if (state_ == State::failed || state_ == State::deallocated)
        return;
    dropTransactions();
    permissions_.clear();
    channels_.clear();
    channelPeers_.clear();
    state_ = State::failed;
    actions_.push_back(Failed{std::move(err)});
}

void TurnAllocation::dropTransactions() {
    for (auto &[id, t] : transactions_)
        actions_.push_back(Forget{id});
    transactions_.clear();
}

std::optional<TurnAllocation::Time> TurnAllocation::NextDeadline() const {
    Time next = kNever;
    for (auto &[id, t] : transactions_)
        next = std::min(next, t.next);
    if (state_ == State::allocated) {
        next = std::min(next, refreshAt_);
        for (auto &[addr, p] : permissions_)
            if (p.installed && !p.requested)
                next = std::min(next, p.refreshAt);
        for (auto &[peer, c] : channels_)
            if (c.phase == Channel::Phase::bound)
                next = std::min(next, c.refreshAt);
    }
    if (next == kNever)
        return std::nullopt;
    return next;
}

} // namespace oxa::webrtc::ice
