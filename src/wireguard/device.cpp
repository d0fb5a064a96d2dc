// Device lifecycle: construction with its workers, up and down, the bind, the TUN's
// events, and closing.
#include "wireguard/device.h"

#include <algorithm>

namespace oxa::wireguard {

std::shared_ptr<Device> NewDevice(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind,
                                  Logger log) {
    return std::make_shared<Device>(std::move(tun), std::move(bind), std::move(log));
}

// The threads start last because they use the queues, the pool and mtu_ at once.
// hardware_concurrency may return 0, hence the minimum of one. With 8 hardware threads this makes
// 3 * 8 + 3 = 27 threads.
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

// If closer_ is already running Close, this call only waits for closed_; the join then makes sure
// that thread has finished before the members go away.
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
    // bindUpdateLocked opens nothing unless state_ is up, so the state is set first and put back
    // if opening fails.
    state_ = State::up;
    if (auto err = bindUpdateLocked()) {
        log_.Errorf("Unable to update bind: {}", err.Text());
        state_ = State::down;
        return err;
    }
    // The table is copied so that peersMu_ is free while the peers work: a peer takes it again
    // through withIdentity, and one thread must not lock a shared_mutex twice.
    std::vector<std::shared_ptr<Peer>> peers;
    {
        std::shared_lock lk(peersMu_);
        for (auto &[k, p] : peers_)
            peers.push_back(p);
    }
    for (auto &p : peers) {
        p->start();
        if (p->persistentKeepalive().count() > 0)
            p->sendKeepalive();
    }
    log_.Verbosef("Interface state was Down, requested Up, now Up");
    return {};
}

// The bind closes first, so the receive tasks have ended and bring in nothing new while the peers
// stop.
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

// Closing the bind wakes the receive functions, which lets the joins finish; the other order could
// block for good. stateMu_ is held throughout, so a receive task must not wait for it.
void Device::closeBindLocked() {
    if (auto err = bind_->Close())
        log_.Errorf("Bind close failed: {}", err.Text());
    for (auto &t : receivers_)
        t.join();
    receivers_.clear();
}

// Reopens from scratch. While the device is not up this only closes, and the current port_ and
// fwmark_ take effect at the next Up.
base::Error Device::bindUpdateLocked() {
    closeBindLocked();
    if (state_ != State::up)
        return {};
    auto opened = bind_->Open(port_);
    if (!opened) {
        port_ = 0;
        return opened.err();
    }
    // Keeps the port the bind reports, so a later reopen asks for the same one.
    port_ = opened->port;
    // A mark that cannot be set is only logged; the bind stays in use without it.
    if (fwmark_ != 0)
        if (auto err = bind_->SetMark(fwmark_))
            log_.Errorf("Unable to set fwmark: {}", err.Text());
    // Packets will leave from a fresh socket: every peer picks its source anew.
    {
        std::shared_lock lk(peersMu_);
        for (auto &[k, p] : peers_)
            p->clearSrcOnNextSend();
    }
    int id = 0;
    for (auto &fn : opened->fns) {
        receivers_.emplace_back([this, fn = std::move(fn), id] { receiveTask(fn, id); });
        ++id;
    }
    log_.Verbosef("UDP bind has been updated");
    return {};
}

// Only the first caller tears down. Later ones block until closed_ is set, so the device is closed
// whenever Close returns, whoever did the work.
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
        // Written after downLocked, which leaves state_ at down. Both happen under one hold of
        // stateMu_, so no Up can slip in between.
        state_ = State::closed;
    }
    {
        std::unique_lock lk(peersMu_);
        for (auto &[k, p] : peers_) {
            allowedIPs_.RemoveByPeer(p);
            // Others may still hold a shared_ptr to the peer, so its keys are erased here rather
            // than left to its destructor.
            p->zeroKeys();
        }
        peers_.clear();
    }
    {
        // Set under the lock so that a waiter cannot check the flag, miss the notification and
        // then sleep.
        std::lock_guard lk(timerMu_);
        stopping_ = true;
    }
    timerCv_.notify_all();
    stopCv_.notify_all();
    // Closed queues end the loops that pop from them; without this the joins below would never
    // return.
    encryptionQueue_.Close();
    decryptionQueue_.Close();
    handshakeQueue_.Close();
    pool_.Close();
    tun_->Events().Close();
    // A thread cannot join itself, so the calling thread is skipped.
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
        // Moved out and called without closedMu_, so the callback may itself call Close, which
        // returns at once because closed_ is set.
        cb = std::move(onClosed_);
    }
    closedCv_.notify_all();
    if (cb)
        cb();
}

// For workers, which Close has to join and which therefore should not run it themselves. Testing
// closer_ under closedMu_ keeps it to one closing thread.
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

// Returns an owning pointer, so the peer stays alive even if it is removed once the lock is
// released.
std::shared_ptr<Peer> Device::LookupPeer(const crypto::PublicKey &key) {
    std::shared_lock lk(peersMu_);
    auto it = peers_.find(key);
    return it == peers_.end() ? nullptr : it->second;
}

// ---- TUN events ----

void Device::tunEventReader() {
    // One event may carry several bits. They are handled in the order MTU, up, down, so an event
    // with both up and down leaves the interface down.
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
                // The exchange yields the previous value, so only a real change is logged. A
                // reported 70000 is stored as 65503.
                int old = mtu_.exchange(capped);
                if (old != capped)
                    log_.Verbosef("MTU updated: {}", capped);
            }
        }
        if (*ev & EventUp) {
            log_.Verbosef("Interface up requested");
            std::lock_guard lk(stateMu_);
            // A closed device is skipped silently. Close releases stateMu_ before joining this
            // thread, so waiting for the lock here cannot hang it.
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

} // namespace oxa::wireguard
