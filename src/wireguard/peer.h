#pragma once
// One WireGuard peer of a Device: its handshake, keys, timers, endpoint and the two
// ordered workers that keep its packets in sequence around the parallel crypto workers.
#include "crypto/x25519.h"
#include "wireguard/conn.h"
#include "wireguard/cookie.h"
#include "wireguard/keypair.h"
#include "wireguard/noise.h"
#include "wireguard/pool.h"
#include "wireguard/queue.h"
#include "wireguard/timers.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace oxa::wireguard {

class Device;

// Packets held for a peer while its handshake is pending; the oldest go first when full.
constexpr std::size_t kMaxStagedPackets = 128;
// Packets of one peer between the TUN reader (or the receive task) and its ordered worker.
constexpr std::size_t kPeerQueueSize = 1024;

class Peer : public std::enable_shared_from_this<Peer> {
  public:
    Peer(Device &dev, const crypto::PublicKey &key);
    ~Peer();

    const crypto::PublicKey &PublicKey() const { return publicKey_; }
    // Replaces the endpoint (none clears it) and cancels a pending source clearing.
    void SetEndpointFromPacket(EndpointPtr ep);
    // Forgets the handshake in progress, makes current and next keys unusable for sending
    // and lets a new initiation go out at once.
    void ExpireCurrentKeypairs();
    // The endpoint packets go to now; null when there is none.
    EndpointPtr CurrentEndpoint();
    // The transport under the endpoint is gone: the timers start a new handshake at once,
    // within their once-per-kRekeyTimeout rule.
    void TransportLost();
    // "peer(abcd…wxyz)", as log lines name a peer.
    const std::string &String() const { return name_; }

  private:
    friend class Device;

    void start();
    void stop();
    bool running() const { return running_.load(std::memory_order_acquire); }

    // Send side.
    void stagePacket(Element *e);
    void sendStagedPackets();
    void sendKeepalive();
    void sendHandshakeInitiation(bool retry);
    base::Error sendBuffers(std::span<const std::span<const uint8_t>> bufs);
    void dropStaged();
    void startWorkers();
    void drainClosed(BoundedQueue<Element *> &q);
    void sequentialSender();
    // Receive side.
    void sequentialReceiver();
    void handshakeComplete(Time now);
    // Keys.
    void installKeypair(const KeypairPtr &kp);
    void zeroKeys();
    void forgetHandshakeIndex(); // handshakeMu_ held
    void timersChanged();

    Device &dev_;
    const crypto::PublicKey publicKey_;
    const std::string name_;

    std::mutex handshakeMu_; // guards handshake_, handshakeIndex_, presharedKey_
    Handshake handshake_;
    std::optional<uint32_t> handshakeIndex_; // index table entry of the handshake in flight
    PresharedKey presharedKey_;

    CookieGenerator cookieGen_; // internally locked
    Keypairs keypairs_;         // internally locked
    Timers timers_;             // internally locked

    std::mutex endpointMu_; // guards endpoint_, clearSrcOnSend_
    EndpointPtr endpoint_;
    bool clearSrcOnSend_ = false;

    std::atomic<uint64_t> txBytes_{0}, rxBytes_{0};
    std::atomic<int64_t> lastHandshakeNanos_{0}; // wall clock, 0: never

    std::mutex lifeMu_; // guards start/stop
    std::atomic<bool> running_{false};
    // The two threads start with the first packet to queue, which needs keys, so a peer
    // that never completes a handshake costs no thread. workersUp_ is only set with
    // workersMu_ held; once set, the threads themselves never take workersMu_.
    std::mutex workersMu_;
    std::atomic<bool> workersUp_{false};
    BoundedQueue<Element *> staged_{kMaxStagedPackets};
    BoundedQueue<Element *> outbound_{kPeerQueueSize}; // to sequentialSender, in TUN order
    BoundedQueue<Element *> inbound_{kPeerQueueSize};  // to sequentialReceiver, in arrival order
    std::thread sender_, receiver_;
};

} // namespace oxa::wireguard
