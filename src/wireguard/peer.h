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
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace oxa::wireguard {

class Device;

// Packets held for a peer while its handshake is pending; the oldest go first when full.
constexpr std::size_t kMaxStagedPackets = 128;
// Packets of one peer between the TUN reader (or the receive task) and its ordered worker.
constexpr std::size_t kPeerQueueSize = 1024;

// Most messages gathered into one Send or TUN write.
constexpr std::size_t kMaxBatch = 128;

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

    // The rest is the peer's side of its device's work, for the Device only.

    // Lifecycle (peer.cpp).
    void start();
    void stop();
    bool running() const { return running_.load(std::memory_order_acquire); }
    // Erases every keypair and the handshake in progress.
    void zeroKeys();

    // Configuration (peer.cpp), with the device's locks held as configuration holds them;
    // each takes the peer's lock of what it touches (handshakeMu_, endpointMu_).
    void initHandshake(const StaticIdentity &local);
    void setLocalIdentity(const StaticIdentity &local);
    void setPresharedKey(const PresharedKey &psk);
    PresharedKey presharedKey();
    // Unlike SetEndpointFromPacket, leaves a pending source clearing as it is.
    void setEndpoint(EndpointPtr ep);
    // The endpoint's destination as text; nothing when there is no endpoint.
    std::optional<std::string> endpointText();
    // The next send through the endpoint picks its local source anew.
    void clearSrcOnNextSend();
    void setPersistentKeepalive(seconds interval);
    seconds persistentKeepalive() const { return timers_.PersistentKeepalive(); }
    uint64_t txBytes() const { return txBytes_.load(); }
    uint64_t rxBytes() const { return rxBytes_.load(); }
    int64_t lastHandshakeNanos() const { return lastHandshakeNanos_.load(); }

    // Send side (send.cpp): packets from the TUN wait in staged_ until sendStagedPackets
    // hands them to the crypto workers with the current keys.
    void stagePacket(Element *e);
    void sendStagedPackets();
    void sendKeepalive();
    void dropStaged();

    // Receive side (receive.cpp): a transport message, its keypair and counter set, for
    // the peer's ordered receiver; false when its queue is full or closed.
    bool queueInbound(Element *e);

    // Handshakes (handshake.cpp). The handle… calls answer messages the device has
    // already checked (macs, load, rate) and matched to this peer.
    void handleInitiation(const OpenedInitiation &opened, const EndpointPtr &from, std::size_t size,
                          Time now);
    void handleResponse(const MessageResponse &resp, const EndpointPtr &from, std::size_t size,
                        Time now);
    [[nodiscard]] bool consumeCookieReply(const MessageCookieReply &reply, Time now);

    // Timers (timer_loop.cpp): carries out whatever is due at `now`; the next deadline.
    std::optional<Time> runTimers(Time now);

  private:
    // The ordered workers.
    void startWorkers();
    void drainClosed(BoundedQueue<Element *> &q);
    void sequentialSender();
    void sequentialReceiver();
    base::Error sendBuffers(std::span<const std::span<const uint8_t>> bufs);
    // Handshakes and keys.
    void sendHandshakeInitiation(bool retry);
    // Sends one handshake message (`what` names it in the log) and marks it sent.
    void sendHandshakeMessage(std::span<const uint8_t> msg, std::string_view what, Time now);
    void handshakeComplete(Time now);
    void installKeypair(const KeypairPtr &kp);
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
