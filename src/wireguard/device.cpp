// Device lifecycle and the device-wide workers: TUN reader and events, crypto and
// handshake workers, receive tasks and the timer thread.
#include "wireguard/device.h"

#include "base/bytes.h"
#include "wireguard/messages.h"
#include "wireguard/transport.h"

#include <algorithm>

namespace oxa::wireguard {

// The pool buffers of one batched read: refilled before each read (slots handed on to a
// peer are empty), and returned to the pool when the reading task ends.
struct ReadBatch {
    ElementPool &pool;
    // Held by the reading task except while it waits in a read, and by the trimmer.
    std::mutex mu;
    std::vector<Element *> elems;
    std::vector<std::span<uint8_t>> bufs;
    std::vector<bool> spilled; // the slot kept a dropped message past its first page

    ReadBatch(ElementPool &p, std::size_t n) : pool(p), elems(n, nullptr), bufs(n), spilled(n) {}
    ReadBatch(const ReadBatch &) = delete;
    ReadBatch &operator=(const ReadBatch &) = delete;
    ~ReadBatch() { Release(); }

    // False once the pool is closed.
    bool Refill() {
        for (std::size_t i = 0; i < elems.size(); ++i) {
            if (!elems[i] && !(elems[i] = pool.Get()))
                return false;
            bufs[i] = elems[i]->buf;
        }
        return true;
    }
    // Slots whose message was dropped are read into again as they are, so a flood of large
    // junk leaves them resident past their first page. Notes them for the trimmer, and
    // keeps the pool's trims going while there are any.
    void Settle(int n, std::span<const std::size_t> sizes) {
        bool any = false;
        for (std::size_t i = 0; i < elems.size(); ++i) {
            if (i < static_cast<std::size_t>(n))
                spilled[i] = elems[i] && ElementPool::Spills(elems[i], sizes[i]);
            any = any || spilled[i];
        }
        if (any)
            pool.Touch();
    }
    // The trimmer's part, done only while the task waits in a read: the noted slots give
    // their pages past the first back. A message the read places there meanwhile finds
    // zeros in those pages and fails authentication (every message that long is sealed),
    // which costs that one message.
    std::size_t TrimSpilled() {
        std::unique_lock lk(mu, std::try_to_lock);
        if (!lk)
            return 0;
        std::size_t n = 0;
        for (std::size_t i = 0; i < elems.size(); ++i) {
            if (spilled[i]) {
                ElementPool::Shrink(elems[i]);
                spilled[i] = false;
                ++n;
            }
        }
        return n;
    }
    void Release() {
        for (auto *&e : elems) {
            pool.Put(e);
            e = nullptr;
        }
    }
};

std::shared_ptr<Device> NewDevice(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind,
                                  Logger log) {
    return std::make_shared<Device>(std::move(tun), std::move(bind), std::move(log));
}

Device::Device(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, Logger log)
    : tun_(std::move(tun)), bind_(std::move(bind)), log_(std::move(log)),
      workers_(std::max(1u, std::thread::hardware_concurrency())) {
    auto mtu = tun_->MTU();
    if (!mtu) {
        log_.Errorf("Trouble determining MTU, assuming default: {}", mtu.err().Text());
    } else if (*mtu < 0) {
        log_.Errorf("MTU not updated to negative value: {}", *mtu);
    } else {
        mtu_ = std::min(*mtu, kMaxContentMTU);
    }
    // Trimming is the timer thread's, which sleeps while the pool is settled.
    pool_.OnActive([this] { kickTimers(Clock::now()); });
    for (unsigned i = 0; i < workers_; ++i) {
        threads_.emplace_back([this] { encryptionWorker(); });
        threads_.emplace_back([this] { decryptionWorker(); });
        threads_.emplace_back([this] { handshakeWorker(); });
    }
    threads_.emplace_back([this] { timerLoop(); });
    threads_.emplace_back([this] { tunEventReader(); });
    threads_.emplace_back([this] { tunReader(); });
}

Device::~Device() {
    Close();
    if (closer_.joinable())
        closer_.join();
}

void Device::OnClosed(std::function<void()> fn) {
    std::lock_guard lk(closedMu_);
    onClosed_ = std::move(fn);
}

base::Error Device::Up() {
    std::lock_guard lk(stateMu_);
    return upLocked();
}

base::Error Device::Down() {
    std::lock_guard lk(stateMu_);
    if (state_ == State::up) {
        downLocked();
        log_.Verbosef("Interface state was Up, requested Down, now Down");
    }
    return {};
}

base::Error Device::upLocked() {
    if (state_ == State::closed)
        return base::Errorf("device closed");
    if (state_ == State::up)
        return {};
    state_ = State::up;
    if (auto err = bindUpdateLocked()) {
        log_.Errorf("Unable to update bind: {}", err.Text());
        state_ = State::down;
        return err;
    }
    std::vector<std::shared_ptr<Peer>> peers;
    {
        std::shared_lock lk(peersMu_);
        for (auto &[k, p] : peers_)
            peers.push_back(p);
    }
    for (auto &p : peers) {
        p->start();
        if (p->timers_.PersistentKeepalive().count() > 0)
            p->sendKeepalive();
    }
    log_.Verbosef("Interface state was Down, requested Up, now Up");
    return {};
}

void Device::downLocked() {
    state_ = State::down;
    closeBindLocked();
    std::vector<std::shared_ptr<Peer>> peers;
    {
        std::shared_lock lk(peersMu_);
        for (auto &[k, p] : peers_)
            peers.push_back(p);
    }
    for (auto &p : peers)
        p->stop();
}

void Device::closeBindLocked() {
    if (auto err = bind_->Close())
        log_.Errorf("Bind close failed: {}", err.Text());
    for (auto &t : receivers_)
        t.join();
    receivers_.clear();
}

base::Error Device::bindUpdateLocked() {
    closeBindLocked();
    if (state_ != State::up)
        return {};
    auto opened = bind_->Open(port_);
    if (!opened) {
        port_ = 0;
        return opened.err();
    }
    port_ = opened->port;
    if (fwmark_ != 0)
        if (auto err = bind_->SetMark(fwmark_))
            log_.Errorf("Unable to set fwmark: {}", err.Text());
    // Packets will leave from a fresh socket: every peer picks its source anew.
    {
        std::shared_lock lk(peersMu_);
        for (auto &[k, p] : peers_) {
            std::lock_guard elk(p->endpointMu_);
            p->clearSrcOnSend_ = true;
        }
    }
    int id = 0;
    for (auto &fn : opened->fns) {
        receivers_.emplace_back([this, fn = std::move(fn), id] { receiveTask(fn, id); });
        ++id;
    }
    log_.Verbosef("UDP bind has been updated");
    return {};
}

void Device::Close() {
    bool first = false;
    std::call_once(closeOnce_, [&] { first = true; });
    if (!first) {
        std::unique_lock lk(closedMu_);
        closedCv_.wait(lk, [&] { return closed_; });
        return;
    }
    log_.Verbosef("Device closing");
    {
        std::lock_guard lk(stateMu_);
        tun_->Close();
        downLocked();
        state_ = State::closed;
    }
    {
        std::unique_lock lk(peersMu_);
        for (auto &[k, p] : peers_) {
            allowedIPs_.RemoveByPeer(p);
            p->zeroKeys();
        }
        peers_.clear();
    }
    {
        std::lock_guard lk(timerMu_);
        stopping_ = true;
    }
    timerCv_.notify_all();
    stopCv_.notify_all();
    encryptionQueue_.Close();
    decryptionQueue_.Close();
    handshakeQueue_.Close();
    pool_.Close();
    tun_->Events().Close();
    for (auto &t : threads_)
        if (t.get_id() != std::this_thread::get_id())
            t.join();
    // Elements still queued for handshakes were never picked up.
    while (auto e = handshakeQueue_.TryPop())
        pool_.Put(*e);
    log_.Verbosef("Device closed");
    std::function<void()> cb;
    {
        std::lock_guard lk(closedMu_);
        closed_ = true;
        cb = std::move(onClosed_);
    }
    closedCv_.notify_all();
    if (cb)
        cb();
}

void Device::closeAsync() {
    std::lock_guard lk(closedMu_);
    if (closed_ || closer_.joinable())
        return;
    closer_ = std::thread([this] { Close(); });
}

std::size_t Device::ResidentBufferBytes() const {
    return pool_.ResidentBytes();
}

int Device::BatchSize() {
    return std::max(bind_->BatchSize(), tun_->BatchSize());
}

std::shared_ptr<Peer> Device::LookupPeer(const crypto::PublicKey &key) {
    std::shared_lock lk(peersMu_);
    auto it = peers_.find(key);
    return it == peers_.end() ? nullptr : it->second;
}

// ---- TUN side ----

void Device::tunEventReader() {
    while (auto ev = tun_->Events().Pop()) {
        if (*ev & EventMTUUpdate) {
            auto mtu = tun_->MTU();
            if (!mtu) {
                log_.Errorf("Failed to load updated MTU of device: {}", mtu.err().Text());
            } else if (*mtu < 0) {
                log_.Errorf("MTU not updated to negative value: {}", *mtu);
            } else {
                int capped = std::min(*mtu, kMaxContentMTU);
                if (*mtu > kMaxContentMTU)
                    log_.Errorf("MTU too large ({}), capping at {}", *mtu, kMaxContentMTU);
                int old = mtu_.exchange(capped);
                if (old != capped)
                    log_.Verbosef("MTU updated: {}", capped);
            }
        }
        if (*ev & EventUp) {
            log_.Verbosef("Interface up requested");
            std::lock_guard lk(stateMu_);
            if (state_ == State::down)
                upLocked();
        }
        if (*ev & EventDown) {
            log_.Verbosef("Interface down requested");
            std::lock_guard lk(stateMu_);
            if (state_ == State::up) {
                downLocked();
                log_.Verbosef("Interface state was Up, requested Down, now Down");
            }
        }
    }
}

void Device::tunReader() {
    const std::size_t batch = static_cast<std::size_t>(std::max(1, tun_->BatchSize()));
    ReadBatch rb(pool_, batch);
    auto &elems = rb.elems;
    std::vector<std::size_t> sizes(batch);
    std::vector<std::shared_ptr<Peer>> touched;
    touched.reserve(batch);
    for (;;) {
        if (!rb.Refill())
            return;
        auto n = tun_->Read(rb.bufs, sizes, kTransportHeaderSize);
        if (!n) {
            if (base::Is(n.err(), ErrTooManySegments)) {
                log_.Errorf("Dropped some packets from multi-segment read: {}", n.err().Text());
                continue;
            }
            if (!base::Is(n.err(), ErrFileClosed))
                log_.Errorf("Failed to read packet from TUN device: {}", n.err().Text());
            rb.Release();
            closeAsync();
            return;
        }
        for (int i = 0; i < *n; ++i) {
            std::size_t size = sizes[i];
            if (size == 0 || size > kMaxMessageSize - kTransportHeaderSize - 32)
                continue;
            const uint8_t *pkt = elems[i]->buf.data() + kTransportHeaderSize;
            std::optional<std::shared_ptr<Peer>> peer;
            int version = pkt[0] >> 4;
            if (version == 4 && size >= 20) {
                peer = allowedIPs_.Lookup({pkt + 16, 4});
            } else if (version == 6 && size >= 40) {
                peer = allowedIPs_.Lookup({pkt + 24, 16});
            } else {
                log_.Verbosef("Received packet with unknown IP version");
                continue;
            }
            if (!peer || !*peer || !(*peer)->running())
                continue;
            elems[i]->len = size;
            (*peer)->stagePacket(elems[i]);
            elems[i] = nullptr;
            if (std::find(touched.begin(), touched.end(), *peer) == touched.end())
                touched.push_back(std::move(*peer));
        }
        // One pass per peer after the whole read keeps the batch together.
        for (auto &p : touched)
            p->sendStagedPackets();
        touched.clear();
    }
}

void Device::writeToTun(std::span<Element *> elems) {
    std::span<uint8_t> bufs[128];
    std::size_t n = 0;
    auto flush = [&] {
        if (n == 0)
            return;
        auto w = tun_->Write({bufs, n}, kTransportHeaderSize);
        if (!w && !base::Is(w.err(), ErrFileClosed))
            log_.Errorf("Failed to write packets to TUN device: {}", w.err().Text());
        n = 0;
    };
    for (auto *e : elems) {
        bufs[n] = {e->buf.data(), kTransportHeaderSize + e->plain.size()};
        if (++n == std::size(bufs))
            flush();
    }
    flush();
}

// ---- crypto workers ----

void Device::encryptionWorker() {
    crypto::ChaChaPoly aead;
    while (auto e = encryptionQueue_.Pop()) {
        Element *el = *e;
        el->len = SealTransport(aead, *el->keypair, el->counter, el->buf, el->len,
                                static_cast<std::size_t>(mtu_.load(std::memory_order_relaxed)));
        el->Finish(kElementDone);
    }
}

void Device::decryptionWorker() {
    crypto::ChaChaPoly aead;
    while (auto e = decryptionQueue_.Pop()) {
        Element *el = *e;
        auto plain = OpenTransport(aead, *el->keypair, el->counter, {el->buf.data(), el->len});
        if (plain) {
            el->plain = *plain;
            el->Finish(kElementDone);
        } else {
            el->Finish(kElementDropped);
        }
    }
}

void Device::handshakeWorker() {
    while (auto e = handshakeQueue_.Pop()) {
        handleHandshake(*e);
        pool_.Put(*e);
    }
}

// ---- receive tasks ----

void Device::receiveTask(const ReceiveFunc &fn, int id) {
    const std::size_t batch = static_cast<std::size_t>(std::max(1, bind_->BatchSize()));
    ReadBatch rb(pool_, batch);
    {
        std::lock_guard lk(receiveBatchesMu_);
        receiveBatches_.push_back(&rb);
    }
    struct Unregister {
        Device &d;
        ReadBatch *rb;
        ~Unregister() {
            std::lock_guard lk(d.receiveBatchesMu_);
            std::erase(d.receiveBatches_, rb);
        }
    } unregister{*this, &rb};
    auto &elems = rb.elems;
    std::vector<std::size_t> sizes(batch);
    std::vector<EndpointPtr> eps(batch);
    int temporaryErrors = 0;
    std::unique_lock slots(rb.mu);
    for (;;) {
        if (!rb.Refill())
            return;
        slots.unlock();
        auto n = fn(rb.bufs, sizes, eps);
        if (!n) {
            if (base::Is(n.err(), ErrNetClosed))
                return;
            log_.Verbosef("Failed to receive {} packet: {}", id, n.err().Text());
            if (IsTemporary(n.err()) && ++temporaryErrors <= kMaxTemporaryReceiveErrors) {
                std::unique_lock lk(timerMu_);
                if (stopCv_.wait_for(lk, kReceiveRetryDelay, [&] { return stopping_; }))
                    return;
                lk.unlock();
                slots.lock();
                continue;
            }
            // A device that stays up without receiving would look alive and carry nothing;
            // it closes, as it does when it can no longer read its TUN.
            log_.Errorf("Receive {} failed, closing the device: {}", id, n.err().Text());
            closeAsync();
            return;
        }
        slots.lock();
        temporaryErrors = 0;
        const Time now = Clock::now();
        for (int i = 0; i < *n; ++i) {
            Element *el = elems[i];
            EndpointPtr ep = std::move(eps[i]);
            const std::size_t size = sizes[i];
            const uint8_t *msg = el->buf.data();
            const uint32_t type = PeekType({msg, size});
            switch (type) {
            case uint32_t(MessageType::transport): {
                if (size < kMessageTransportMinSize)
                    continue;
                auto entry = indices_.Lookup(base::LoadLe32(msg + 4));
                if (!entry || !entry->keypair)
                    continue;
                auto &peer = entry->peer;
                if (!peer->running() || !entry->keypair->UsableForReceive(now))
                    continue;
                el->keypair = std::move(entry->keypair);
                el->counter = base::LoadLe64(msg + 8);
                el->endpoint = std::move(ep);
                el->len = size;
                el->state.store(kElementPending, std::memory_order_relaxed);
                peer->startWorkers();
                if (!peer->inbound_.TryPush(el)) {
                    el->keypair.reset();
                    el->endpoint.reset();
                    continue;
                }
                if (!decryptionQueue_.Push(el))
                    el->Finish(kElementDropped);
                elems[i] = nullptr;
                break;
            }
            case uint32_t(MessageType::initiation):
            case uint32_t(MessageType::response):
            case uint32_t(MessageType::cookieReply):
                // Junk of another length goes here, before it can take a queue slot and
                // count towards "under load", where it would cost real peers cookies.
                if (size != HandshakeMessageSize(type))
                    continue;
                el->endpoint = std::move(ep);
                el->len = size;
                if (!handshakeQueue_.TryPush(el)) {
                    el->endpoint.reset();
                    log_.Verbosef("Dropping handshake packet: queue full");
                    continue;
                }
                elems[i] = nullptr;
                break;
            default:
                break;
            }
        }
        rb.Settle(*n, sizes);
    }
}

// ---- handshakes ----

void Device::handleHandshake(Element *e) {
    const Time now = Clock::now();
    std::span<uint8_t> bytes{e->buf.data(), e->len};
    auto decoded = Decode(bytes);
    if (!decoded)
        return;

    if (auto *reply = std::get_if<MessageCookieReply>(&*decoded)) {
        auto entry = indices_.Lookup(reply->receiver);
        if (!entry)
            return;
        if (!entry->peer->cookieGen_.ConsumeReply(*reply, now))
            log_.Verbosef("Could not decrypt invalid cookie response");
        return;
    }

    if (!cookieChecker_.CheckMac1(bytes)) {
        log_.Verbosef("Received packet with invalid mac1");
        return;
    }
    if (load_.UnderLoad(handshakeQueue_.Size(), now)) {
        auto src = e->endpoint->DstToBytes();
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
        if (!rateLimiter_.Allow(e->endpoint->DstIP().Bytes(), now))
            return;
    }

    if (auto *init = std::get_if<MessageInitiation>(&*decoded)) {
        std::optional<OpenedInitiation> opened;
        std::shared_ptr<Peer> peer;
        {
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
        if (!peer->running())
            return;
        std::array<uint8_t, MessageResponse::kSize> out;
        {
            std::lock_guard lk(peer->handshakeMu_);
            auto accepted = peer->handshake_.AcceptInitiation(*opened, now);
            if (accepted != AcceptResult::accepted) {
                if (accepted == AcceptResult::replay || accepted == AcceptResult::flood)
                    log_.Verbosef("{} - Received handshake initiation: replay or flood",
                                  peer->String());
                return;
            }
            peer->forgetHandshakeIndex();
            uint32_t idx = indices_.Insert({peer, nullptr});
            auto resp = peer->handshake_.CreateResponse(idx);
            if (!resp) {
                indices_.Remove(idx);
                return;
            }
            peer->handshakeIndex_ = idx;
            out = resp->Encode();
            peer->cookieGen_.AddMacs(out, now);
            auto kp = peer->handshake_.BeginSession(now);
            if (!kp)
                return;
            peer->installKeypair(kp);
        }
        peer->SetEndpointFromPacket(e->endpoint);
        // Handshake messages count as received bytes, as the transmit side counts its own.
        peer->rxBytes_.fetch_add(bytes.size(), std::memory_order_relaxed);
        log_.Verbosef("{} - Received handshake initiation", peer->String());
        peer->timers_.onAnyAuthenticatedPacketTraversal(now);
        peer->timers_.onAnyAuthenticatedPacketReceived(now);
        peer->timers_.onSessionDerived(now);
        log_.Verbosef("{} - Sending handshake response", peer->String());
        std::span<const uint8_t> one[1] = {out};
        if (auto err = peer->sendBuffers(one)) {
            log_.Errorf("{} - Failed to send handshake response: {}", peer->String(), err.Text());
        } else {
            peer->timers_.onAnyAuthenticatedPacketTraversal(now);
            peer->timers_.onAnyAuthenticatedPacketSent(now);
        }
        peer->timersChanged();
        return;
    }

    auto &resp = std::get<MessageResponse>(*decoded);
    auto entry = indices_.Lookup(resp.receiver);
    if (!entry || entry->keypair)
        return;
    auto peer = entry->peer;
    {
        std::shared_lock ilk(peersMu_);
        std::lock_guard lk(peer->handshakeMu_);
        if (!peer->handshake_.ConsumeResponse(identity_, resp)) {
            log_.Verbosef("Received invalid response message from {}", e->endpoint->DstToString());
            return;
        }
        auto kp = peer->handshake_.BeginSession(now);
        if (!kp)
            return;
        peer->installKeypair(kp);
    }
    peer->SetEndpointFromPacket(e->endpoint);
    peer->rxBytes_.fetch_add(bytes.size(), std::memory_order_relaxed);
    log_.Verbosef("{} - Received handshake response", peer->String());
    peer->timers_.onAnyAuthenticatedPacketTraversal(now);
    peer->timers_.onAnyAuthenticatedPacketReceived(now);
    peer->timers_.onSessionDerived(now);
    peer->handshakeComplete(now);
    // Confirms the keys to the responder, and carries anything already waiting.
    peer->sendKeepalive();
}

// ---- timers ----

void Device::kickTimers(Time deadline) {
    std::lock_guard lk(timerMu_);
    if (deadline < timerWake_) {
        timerWake_ = deadline;
        timerCv_.notify_one();
    }
}

void Device::timerLoop() {
    std::unique_lock lk(timerMu_);
    while (!stopping_) {
        timerCv_.wait_until(lk, timerWake_,
                            [&] { return stopping_ || Clock::now() >= timerWake_; });
        if (stopping_)
            return;
        timerWake_ = Time::max();
        lk.unlock();
        std::vector<std::shared_ptr<Peer>> peers;
        {
            std::shared_lock plk(peersMu_);
            for (auto &[k, p] : peers_)
                peers.push_back(p);
        }
        const Time now = Clock::now();
        Time next = Time::max();
        for (auto &p : peers) {
            auto acts = p->timers_.Tick(now);
            if (acts.zeroKeys) {
                log_.Verbosef(
                    "{} - Removing all keys, since we haven't received a new one in {} seconds",
                    p->String(), std::chrono::duration_cast<seconds>(kZeroKeysAfter).count());
                p->zeroKeys();
            }
            if (acts.gaveUp) {
                log_.Verbosef("{} - Handshake did not complete after {} attempts, giving up",
                              p->String(), kMaxHandshakeAttempts);
                p->dropStaged();
            }
            if (acts.clearSrc) {
                std::lock_guard elk(p->endpointMu_);
                p->clearSrcOnSend_ = true;
            }
            if (acts.sendInitiation) {
                if (acts.retry)
                    log_.Verbosef(
                        "{} - Handshake did not complete after {} seconds, retrying (try {})",
                        p->String(), std::chrono::duration_cast<seconds>(kRekeyTimeout).count(),
                        acts.attempt);
                p->sendHandshakeInitiation(acts.retry);
            }
            if (acts.sendKeepalive)
                p->sendKeepalive();
            if (auto d = p->timers_.NextDeadline())
                next = std::min(next, *d);
        }
        auto trim = pool_.Trim(now);
        if (trim.ended) {
            std::lock_guard blk(receiveBatchesMu_);
            for (auto *rb : receiveBatches_)
                trim.shrunk += rb->TrimSpilled();
        }
        if (trim.unmapped + trim.shrunk > 0)
            log_.Verbosef("Returned idle message buffers: {} unmapped, {} cut to their first page",
                          trim.unmapped, trim.shrunk);
        if (trim.next)
            next = std::min(next, *trim.next);
        lk.lock();
        timerWake_ = std::min(timerWake_, next);
    }
}

} // namespace oxa::wireguard
