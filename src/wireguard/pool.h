#pragma once
// Message buffers shared by the data path. Elements are allocated on first use, up to a
// bound, and then recycled, so that a packet's trip through the engine allocates nothing.
#include "wireguard/conn.h"
#include "wireguard/constants.h"
#include "wireguard/keypair.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace oxa::wireguard {

class Peer;

// Elements in flight at once for the whole device; a reader that finds none waits, which
// is the engine's back-pressure on the TUN and on the sockets.
constexpr std::size_t kPoolElements = 4096;

enum ElementState : uint8_t { kElementPending = 0, kElementDone = 1, kElementDropped = 2 };

struct Element {
    std::size_t len = 0;      // outbound: packet, then message length; inbound: message length
    std::span<uint8_t> plain; // inbound: the opened packet (padding included)
    uint64_t counter = 0;
    KeypairPtr keypair;
    EndpointPtr endpoint;
    std::atomic<uint8_t> state{kElementPending}; // set by a crypto worker, awaited in order
    // Outbound: the IP packet at kTransportHeaderSize, sealed in place into a message.
    // Inbound: the message at 0, opened in place. Last, so that a small packet and the
    // fields above share one page.
    std::array<uint8_t, kMaxMessageSize> buf;

    void Finish(ElementState s) {
        state.store(s, std::memory_order_release);
        state.notify_all();
    }
    ElementState Await() {
        state.wait(kElementPending, std::memory_order_acquire);
        return static_cast<ElementState>(state.load(std::memory_order_acquire));
    }
};

class ElementPool {
  public:
    ElementPool();
    ~ElementPool();
    // Waits for a free element; nullptr once the pool is closed.
    Element *Get();
    // A free element without waiting, or nullptr.
    Element *TryGet();
    void Put(Element *e);
    // Wakes everyone waiting in Get.
    void Close();

  private:
    Element *takeLocked();
    std::mutex mu_; // guards everything below
    std::condition_variable freed_;
    std::vector<Element *> free_;
    std::vector<std::unique_ptr<Element>> all_;
    bool closed_ = false;
};

} // namespace oxa::wireguard
