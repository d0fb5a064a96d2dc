// The receive path: receive tasks sort messages into handshakes and transport messages;
// the latter go to the decryption workers and, in arrival order, through their peer's
// ordered receiver to the TUN.
#include "wireguard/device.h"
#include "wireguard/messages.h"
#include "wireguard/read_batch.h"
#include "wireguard/transport.h"

#include "base/bytes.h"

namespace oxa::wireguard {

// Runs until the bind or the pool closes, the device stops, or receiving fails for good. It owns
// the elements in its batch and holds the batch's lock except while inside fn or waiting to retry,
// because the trimmer may touch the slots only then.
void Device::receiveTask(const ReceiveFunc &fn, int id) {
    const std::size_t batch = static_cast<std::size_t>(std::max(1, bind_->BatchSize()));
    ReadBatch rb(pool_, batch);
    {
        std::lock_guard lk(receiveBatchesMu_);
        receiveBatches_.push_back(&rb);
    }
    // Declared after rb and so destroyed before it: the trimmer can no longer find the batch by
    // the time its buffers go back to the pool.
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
        // Released for the read, which may block for long; the trimmer only tries this lock and
        // passes over a batch whose task is busy.
        slots.unlock();
        auto n = fn(rb.bufs, sizes, eps);
        if (!n) {
            if (base::Is(n.err(), ErrNetClosed))
                return;
            log_.Verbosef("Failed to receive {} packet: {}", id, n.err().Text());
            // Counts failures in a row, as a successful read sets it back to zero. One more than
            // kMaxTemporaryReceiveErrors falls through to closing the device.
            if (IsTemporary(n.err()) && ++temporaryErrors <= kMaxTemporaryReceiveErrors) {
                std::unique_lock lk(timerMu_);
                // Waiting on the stop signal instead of sleeping lets a shutdown cut the retry
                // delay short.
                if (stopCv_.wait_for(lk, kReceiveRetryDelay, [&] { return stopping_; }))
                    return;
                // timerMu_ is let go before the slots are locked again, so the two are not held
                // together; the next Refill needs the slots lock.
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
            // An element stays in its slot, to be read into again, unless a queue takes it; only
            // then is the slot set to null for Refill to fill.
            const uint32_t type = PeekType({msg, size});
            switch (type) {
            case uint32_t(MessageType::transport): {
                // Checked before the loads at offsets 4 and 8, which in a short message would pick
                // up bytes that did not arrive with it.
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
                // Must be pending before the peer's queue holds the element, because the
                // sequential receiver waits on this state as soon as it pops it.
                el->state.store(kElementPending, std::memory_order_relaxed);
                // The peer's queue comes first and fixes the arrival order; the workers may then
                // finish in any order. On refusal the references are dropped, so a reused buffer
                // does not keep a keypair or endpoint alive.
                if (!peer->queueInbound(el)) {
                    el->keypair.reset();
                    el->endpoint.reset();
                    continue;
                }
                // The peer's queue already holds the element, so it cannot be kept here. Finishing
                // it as dropped lets the sequential receiver put it back in the pool instead of
                // waiting for a worker that will never come.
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
        // Done under the slots lock and after the handed-on slots are null, so only buffers that
        // stayed here are noted for trimming.
        rb.Settle(*n, sizes);
    }
}

// On false the element is still the caller's: receiveTask clears its references and reads into the
// buffer again.
bool Peer::queueInbound(Element *e) {
    startWorkers();
    return inbound_.TryPush(e);
}

// Opens messages in whatever order the workers reach them. Finish comes last and plain is set
// before it, since the sequential receiver may use the element and return it to the pool straight
// after.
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

// Pops elements in arrival order and waits for each to be decrypted, so a message that finished
// early still goes out after those before it. It gathers what is ready into one batch, then runs
// the timers and writes to the TUN once for the lot.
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
            // Looks one element ahead, before the current one can be dropped by a `continue`. It
            // fetches only while n is below kMaxBatch - 1, so both the current element and the
            // fetched one have a place in the batch.
            if (n < kMaxBatch - 1)
                if (auto more = inbound_.TryPop())
                    next = *more;
            // The window is consulted only for a message that authenticated; otherwise a forged
            // high counter could push it forward and shut out real messages.
            if (el->Await() != kElementDone || !el->keypair->replay.Accept(el->counter)) {
                dev_.pool().Put(el);
                continue;
            }
            authenticated = true;
            {
                // An authenticated message shows where the peer is now, so replies follow it
                // there, and a pending request to clear the source address is cancelled.
                std::lock_guard lk(endpointMu_);
                clearSrcOnSend_ = false;
                if (endpoint_ != el->endpoint)
                    endpoint_ = el->endpoint;
            }
            std::vector<KeypairPtr> dropped;
            // On true the handshake counts as complete, and packets staged for want of keys can
            // go. Removing the dropped keypairs' indices stops receiveTask from finding them.
            if (keypairs_.ReceivedWith(el->keypair, dropped)) {
                for (auto &kp : dropped)
                    dev_.indices().Remove(kp->localIndex);
                handshakeComplete(now);
                sendStagedPackets();
            }
            // Counts the whole message with header and tag, so keepalives and packets refused
            // further down are included.
            rxBytes_.fetch_add(el->len, std::memory_order_relaxed);
            auto pkt = el->plain;
            if (pkt.empty()) {
                dev_.Log().Verbosef("{} - Receiving keepalive packet", name_);
                dev_.pool().Put(el);
                continue;
            }
            // Set before the IP checks, so a packet refused below still counts as data for the
            // keepalive timer.
            data = true;
            std::size_t length;
            const uint8_t *src;
            std::size_t srcLen;
            if ((pkt[0] >> 4) == 4 && pkt.size() >= 20) {
                // Runs before the source address is checked, so routesTo sees the packet as
                // rewritten.
                if (auto *nat = el->endpoint ? el->endpoint->AsNAT() : nullptr)
                    nat->NAT(pkt);
                // The IPv4 total length includes its own header, so under 20 is impossible; zero
                // marks it for the check below.
                length = base::LoadBe16(pkt.data() + 2);
                src = pkt.data() + 12;
                srcLen = 4;
                if (length < 20)
                    length = 0;
            } else if ((pkt[0] >> 4) == 6 && pkt.size() >= 40) {
                if (auto *nat = el->endpoint ? el->endpoint->AsNAT() : nullptr)
                    nat->NAT(pkt);
                // The IPv6 length field leaves out the fixed 40-byte header: a payload of 100
                // makes a packet of 140.
                length = std::size_t(base::LoadBe16(pkt.data() + 4)) + 40;
                src = pkt.data() + 8;
                srcLen = 16;
            } else {
                dev_.Log().Verbosef("{} - Packet with invalid IP version", name_);
                dev_.pool().Put(el);
                continue;
            }
            if (length == 0 || length > pkt.size()) {
                dev_.Log().Verbosef("{} - Packet with invalid IP length", name_);
                dev_.pool().Put(el);
                continue;
            }
            // The source address must route back to this very peer, or one peer could send packets
            // in another's name.
            if (!dev_.routesTo({src, srcLen}, this)) {
                dev_.Log().Verbosef("{} - IPv{} packet with disallowed source address", name_,
                                    srcLen == 4 ? 4 : 6);
                dev_.pool().Put(el);
                continue;
            }
            // Cuts off padding after the IP packet: a 100-byte packet that was padded to 112 goes
            // on as 100.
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
                dev_.pool().Put(batch[i]);
        }
    }
    drainClosed(inbound_);
}

// Writes in groups of at most kMaxBatch and leaves the elements with the caller. Each buffer
// starts at the transport header, which still sits in front of the plaintext, and Write is told to
// skip that many bytes. A failed write is logged and its packets are lost.
void Device::writeToTun(std::span<Element *> elems) {
    std::span<uint8_t> bufs[kMaxBatch];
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

} // namespace oxa::wireguard
