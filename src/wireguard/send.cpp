// The send path: the TUN reader routes packets to peers, which stage them until keys
// exist and hand them to the encryption workers; each peer's ordered sender then sends
// them in the order they were read.
#include "wireguard/device.h"
#include "wireguard/messages.h"
#include "wireguard/read_batch.h"
#include "wireguard/transport.h"

#include <algorithm>

namespace oxa::wireguard {

// Reads packets in batches, stages each with the peer its destination routes to, then lets every
// peer touched send once. A read with too many segments is logged and tried again; any other
// failure closes the device.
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
        // Packets land kTransportHeaderSize into the buffer, which leaves room to put the header
        // in front without moving them.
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
                // Outgoing packets are routed by destination address, at offset 16 in IPv4 and 24
                // in IPv6; the receive path checks the source instead.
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
            // stagePacket takes the element over whatever becomes of it, so the slot must be
            // emptied or the next read would overwrite a queued packet.
            elems[i] = nullptr;
            // Each peer is listed once, and the shared pointer keeps it alive until its pass
            // below.
            if (std::find(touched.begin(), touched.end(), *peer) == touched.end())
                touched.push_back(std::move(*peer));
        }
        // One pass per peer after the whole read keeps the batch together.
        for (auto &p : touched)
            p->sendStagedPackets();
        touched.clear();
    }
}

// Takes ownership of the element. When the queue is full the oldest packet gives way to the
// newest; it loops because another thread may fill the freed place first. Once the queue is
// closed, the element goes back to the pool.
void Peer::stagePacket(Element *e) {
    while (!staged_.TryPush(e)) {
        if (staged_.Closed()) {
            dev_.pool().Put(e);
            return;
        }
        if (auto old = staged_.TryPop())
            dev_.pool().Put(*old);
    }
}

void Peer::dropStaged() {
    while (auto e = staged_.TryPop())
        dev_.pool().Put(*e);
}

// Stages an empty packet only when nothing is waiting, since any real packet does the same job. If
// the pool has no buffer at hand, the keepalive is skipped.
void Peer::sendKeepalive() {
    if (staged_.Size() == 0 && running()) {
        if (Element *e = dev_.pool().TryGet()) {
            e->len = 0;
            stagePacket(e);
        }
    }
    sendStagedPackets();
}

// Moves staged packets to encryption under the current keys. Without usable keys it asks for a
// handshake and leaves them staged; sequentialReceiver, for one, calls it again when a handshake
// completes.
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
        // The outbound queue comes before the encryption queue, because it fixes the sending
        // order. If it refuses, no one else holds the element and it is returned here.
        if (!outbound_.Push(el)) {
            dev_.pool().Put(el);
            continue;
        }
        // sequentialSender will pop this element whatever happens, so it is marked dropped, not
        // freed: freeing it here would return it twice, and leaving it pending would block the
        // peer's sending.
        if (!dev_.queueEncryption(el))
            el->Finish(kElementDropped);
    }
    if (rekey)
        sendHandshakeInitiation(false);
}

// Seals in the element's own buffer, and len changes from the packet's size to the message's. The
// MTU is read for each packet, so a change applies from the next one. Finish comes last, as the
// sender may then recycle the element.
void Device::encryptionWorker() {
    crypto::ChaChaPoly aead;
    while (auto e = encryptionQueue_.Pop()) {
        Element *el = *e;
        el->len = SealTransport(aead, *el->keypair, el->counter, el->buf, el->len,
                                static_cast<std::size_t>(mtu_.load(std::memory_order_relaxed)));
        el->Finish(kElementDone);
    }
}

// Waits for elements in the order they were queued, so packets leave in that order though the
// workers finish in any. Whatever is queued already joins the batch, up to kMaxBatch.
void Peer::sequentialSender() {
    Element *batch[kMaxBatch];
    std::span<const uint8_t> bufs[kMaxBatch];
    while (auto first = outbound_.Pop()) {
        std::size_t n = 0;
        bool data = false;
        auto add = [&](Element *el) {
            if (el->Await() != kElementDone) {
                dev_.pool().Put(el);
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
        // Every element popped may have been dropped, in which case there is nothing to send or to
        // tell the timers.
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
            dev_.Log().Errorf("{} - Failed to send data packets: {}", name_, err.Text());
        // Only now may the buffers go back, as bufs points into them. A failed send returns them
        // too; the packets are not tried again.
        for (std::size_t i = 0; i < n; ++i)
            dev_.pool().Put(batch[i]);
    }
    drainClosed(outbound_);
}

// Copies the endpoint under the lock and sends without it, so a slow send does not hold up the
// receiver when it updates the endpoint.
base::Error Peer::sendBuffers(std::span<const std::span<const uint8_t>> bufs) {
    EndpointPtr ep;
    {
        std::lock_guard lk(endpointMu_);
        ep = endpoint_;
        // The request is used up by one send, and stays pending while there is no endpoint.
        if (ep && clearSrcOnSend_) {
            clearSrcOnSend_ = false;
            ep->ClearSrc();
        }
    }
    if (!ep)
        return base::Errorf("no known endpoint for peer");
    if (auto err = dev_.send(bufs, ep))
        return err;
    // Reached only after a successful send, so failed batches do not count as sent bytes.
    uint64_t total = 0;
    for (auto &b : bufs)
        total += b.size();
    txBytes_.fetch_add(total, std::memory_order_relaxed);
    return {};
}

} // namespace oxa::wireguard
