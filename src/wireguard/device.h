#pragma once
// A WireGuard interface: a TUN, a Bind, a table of peers and the worker threads between
// them. Created down; Up opens the Bind and starts the peers; Close ends everything.
//
//   auto dev = NewDevice(tun, bind, logger);
//   dev->Up();
//   dev->IpcSetOperation("private_key=...\nlisten_port=51820\npublic_key=...\n...");
//   dev->IpcGet();
//   dev->Close();
#include "crypto/x25519.h"
#include "wireguard/allowedips.h"
#include "wireguard/conn.h"
#include "wireguard/cookie.h"
#include "wireguard/keypair.h"
#include "wireguard/logger.h"
#include "wireguard/noise.h"
#include "wireguard/peer.h"
#include "wireguard/pool.h"
#include "wireguard/queue.h"
#include "wireguard/ratelimiter.h"
#include "wireguard/tun.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace oxa::wireguard {

// Packets waiting for a crypto worker, device-wide, per direction.
constexpr std::size_t kCryptoQueueSize = 1024;
// Handshake messages waiting for a worker; from kUnderLoadQueueSize on, cookies are asked.
constexpr std::size_t kHandshakeQueueSize = 1024;
// MTU used when the TUN cannot tell its own.
constexpr int kDefaultMTU = 1420;
// The largest MTU whose packets still fit a message buffer with header, padding and tag.
constexpr int kMaxContentMTU = 65503;
// Back-off before retrying a receive that failed with a temporary error, and how many
// such failures in a row end the receive task.
constexpr auto kReceiveRetryDelay = std::chrono::milliseconds(1000) / 3;
constexpr int kMaxTemporaryReceiveErrors = 10;

struct ReadBatch; // one reading task's slots

// An entry of the receiver-index table: a handshake in flight (no keypair) or keys.
struct IndexEntry {
    std::shared_ptr<Peer> peer;
    KeypairPtr keypair;
};

class Device {
  public:
    Device(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, Logger log);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    base::Error Up();
    base::Error Down();
    // Closes the TUN and the Bind, removes every peer and waits for every worker.
    // Idempotent; may be called while traffic flows.
    void Close();
    // Called once, after the device has closed (also when a TUN failure closed it).
    void OnClosed(std::function<void()> fn);

    // Applies configuration-set text; lines before a bad one stay applied.
    base::Error IpcSetOperation(std::string_view text);
    // The configuration-get text.
    base::Result<std::string> IpcGet();

    int BatchSize();
    // Memory the message buffers hold now, as the kernel counts it (for diagnostics).
    std::size_t ResidentBufferBytes() const;
    std::shared_ptr<Peer> LookupPeer(const crypto::PublicKey &key);
    const Logger &Log() const { return log_; }

    // The device's side of its peers' work, for Peer only. Each part is internally locked.
    ElementPool &pool() { return pool_; }
    IndexTable<IndexEntry> &indices() { return indices_; }
    // Hands an element to the encryption workers; false once they are closed.
    bool queueEncryption(Element *e) { return encryptionQueue_.Push(e); }
    base::Error send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr &ep) {
        return bind_->Send(bufs, ep);
    }
    // Whether `addr` (4 or 16 bytes) is one of p's allowed IPs, most specifically.
    bool routesTo(std::span<const uint8_t> addr, const Peer *p) const {
        auto owner = allowedIPs_.Lookup(addr);
        return owner && owner->get() == p;
    }
    void writeToTun(std::span<Element *> elems);
    // The timer thread wakes by `deadline` at the latest.
    void kickTimers(Time deadline);
    // Calls f(identity) with the identity held steady: peersMu_ shared, taken before any
    // peer's lock.
    template <class F> decltype(auto) withIdentity(F &&f) const {
        std::shared_lock lk(peersMu_);
        return f(identity_);
    }

  private:
    enum class State { down, up, closed };

    // Lifecycle (stateMu_ held).
    base::Error upLocked();
    void downLocked();
    base::Error bindUpdateLocked();
    void closeBindLocked();
    void closeAsync();

    // Configuration.
    base::Error ipcSet(std::string_view text);
    std::shared_ptr<Peer> newPeerLocked(const crypto::PublicKey &key);
    void removePeerLocked(const std::shared_ptr<Peer> &peer);
    void setPrivateKeyLocked(const PrivateKey &key);

    // Workers.
    void tunReader();
    void tunEventReader();
    void encryptionWorker();
    void decryptionWorker();
    void handshakeWorker();
    void receiveTask(const ReceiveFunc &fn, int id);
    void timerLoop();
    void handleHandshake(Element *e);

    const std::shared_ptr<TunDevice> tun_;
    const std::shared_ptr<Bind> bind_;
    const Logger log_;
    const unsigned workers_;

    std::mutex ipcMu_;   // serialises configuration-set and -get; taken before stateMu_
    std::mutex stateMu_; // guards state_, port_, fwmark_, receivers_; taken before peersMu_
    State state_ = State::down;
    uint16_t port_ = 0;
    uint32_t fwmark_ = 0;
    std::vector<std::thread> receivers_;

    mutable std::shared_mutex peersMu_; // guards peers_ and identity_
    std::map<crypto::PublicKey, std::shared_ptr<Peer>> peers_;
    StaticIdentity identity_;

    AllowedIPs<std::shared_ptr<Peer>> allowedIPs_;
    IndexTable<IndexEntry> indices_;
    CookieChecker cookieChecker_;
    LoadMonitor load_;
    RateLimiter rateLimiter_;
    std::atomic<int> mtu_{kDefaultMTU};

    ElementPool pool_;
    std::mutex receiveBatchesMu_;             // guards receiveBatches_
    std::vector<ReadBatch *> receiveBatches_; // of the running receive tasks, for the trimmer
    BoundedQueue<Element *> encryptionQueue_{kCryptoQueueSize};
    BoundedQueue<Element *> decryptionQueue_{kCryptoQueueSize};
    BoundedQueue<Element *> handshakeQueue_{kHandshakeQueueSize};

    std::mutex timerMu_; // guards timerWake_, stopping_
    std::condition_variable timerCv_;
    Time timerWake_ = Time::max();
    bool stopping_ = false;
    std::condition_variable stopCv_; // wakes receive tasks backing off

    std::once_flag closeOnce_;
    std::mutex closedMu_; // guards closed_, onClosed_
    std::condition_variable closedCv_;
    bool closed_ = false;
    std::function<void()> onClosed_;
    std::thread closer_; // runs Close when a worker finds the TUN gone

    std::vector<std::thread> threads_; // every worker that lives as long as the device
};

std::shared_ptr<Device> NewDevice(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind,
                                  Logger log);

} // namespace oxa::wireguard
