#pragma once
// Message buffers shared by the data path. Elements are mapped on first use, up to a
// bound, and then recycled, so that a packet's trip through the engine allocates nothing.
// Once the load is gone their memory goes back to the system: an element that stayed free
// for a whole trim interval keeps only its first page (which holds a packet of a common
// MTU), and those beyond a low-water mark are unmapped.
#include "wireguard/conn.h"
#include "wireguard/constants.h"
#include "wireguard/keypair.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace oxa::wireguard {

class Peer;

// Elements in flight at once for the whole device; a reader that finds none waits, which
// is the engine's back-pressure on the TUN and on the sockets.
constexpr std::size_t kPoolElements = 4096;

// Elements kept mapped when the pool trims: the read batches of the TUN and of both
// receive families, and as many again, so a new burst starts without mapping any.
constexpr std::size_t kPoolKeepElements = 512;
// How long an element must stay free before its memory goes back; long enough that the
// lulls of one transfer (a window of TCP waiting for its acknowledgements) give nothing back
// that the next round trip needs at once.
constexpr Duration kPoolTrimInterval = seconds(2);

enum ElementState : uint8_t { kElementPending = 0, kElementDone = 1, kElementDropped = 2 };

struct Element {
    std::size_t len = 0;      // outbound: packet, then message length; inbound: message length
    std::span<uint8_t> plain; // inbound: the opened packet (padding included)
    uint64_t counter = 0;
    KeypairPtr keypair;
    EndpointPtr endpoint;
    std::atomic<uint8_t> state{kElementPending}; // set by a crypto worker, awaited in order
    bool tailReleased = false; // the pool's, while free: no page past the first is resident
    // Outbound: the IP packet at kTransportHeaderSize, sealed in place into a message.
    // Inbound: the message at 0, opened in place. Last, so that a small packet and the
    // fields above share the element's first page.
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

// What one trim did.
struct PoolTrim {
    std::optional<Time> next; // when to trim again; nothing once the pool has settled
    std::size_t unmapped = 0; // elements given back whole
    std::size_t shrunk = 0;   // elements cut down to their first page
    bool ended = false;       // an interval ended now
};

class ElementPool {
  public:
    ElementPool();
    ~ElementPool();
    ElementPool(const ElementPool &) = delete;
    ElementPool &operator=(const ElementPool &) = delete;

    // Waits for a free element; nullptr once the pool is closed.
    Element *Get();
    // A free element without waiting, or nullptr.
    Element *TryGet();
    void Put(Element *e);
    // Wakes everyone waiting in Get.
    void Close();

    // Gives back the memory of the elements that stayed free through the interval that
    // ends now. Call it again at `next`; once the pool has settled (a whole interval
    // without use, everything given back), only after the OnActive callback.
    PoolTrim Trim(Time now);
    // Counts as use of the pool, so that trims go on (memory is held elsewhere).
    void Touch();
    // Called, outside the pool's lock, when a settled pool is used again.
    void OnActive(std::function<void()> fn);
    // Gives the pages of an element past its first back to the system; for an element
    // its holder keeps (a read slot that held large dropped messages).
    static void Shrink(Element *e);
    // Whether the first `used` bytes of e's buffer reach past the element's first page.
    static bool Spills(const Element *e, std::size_t used);
    // The bytes of all elements resident in memory, as the kernel counts them.
    std::size_t ResidentBytes() const;

  private:
    Element *takeLocked();
    bool markUsedLocked(); // true: the pool had settled, OnActive is due
    void active();

    mutable std::mutex mu_; // guards everything below
    std::condition_variable freed_;
    // A stack: the most recently used element goes out first, so a light load keeps
    // reusing a few warm elements and the bottom ones stay idle long enough to trim.
    std::vector<Element *> free_;
    std::vector<Element *> all_;
    bool closed_ = false;
    // The trim interval under way: its end (nothing: settled), whether any element was
    // taken or returned in it, and the smallest the free stack has been (the elements below
    // that height were free all along).
    std::optional<Time> trimAt_;
    bool used_ = false;
    std::size_t lowFree_ = 0;
    std::function<void()> onActive_;
};

} // namespace oxa::wireguard
