#pragma once
// The bind's receive buffer: every session's inbound WireGuard packets on their way to the
// engine. It plays the part of a UDP socket's receive buffer: bounded in bytes, it drops
// (and counts) a packet only when full, so a burst that arrives while the engine is busy
// waits instead of being thrown away.
#include "base/context.h"
#include "whip/conn.h"
#include "wireguard/conn.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace oxa::bind {

// Room for about 1,700 full tunnel packets: several milliseconds of a gigabit tunnel, as
// much as the stack's UDP socket buffer holds in front of it.
inline constexpr std::size_t kReceiveQueueBytes = 4u << 20;
// What one queued packet costs besides its bytes (its buffer's and the entry's bookkeeping),
// so that a flood of tiny messages cannot hold many times the bound.
inline constexpr std::size_t kPacketOverhead = 64;

// One received packet on its way to the engine.
struct PacketMsg {
    whip::Bytes data;
    wireguard::EndpointPtr ep;
};

class PacketQueue {
  public:
    explicit PacketQueue(std::size_t capacity = kReceiveQueueBytes) : capacity_(capacity) {}

    // Opens a new generation: empties the queue and its drop count; receivers of an older
    // one see it closed.
    std::uint64_t Open();
    // Wakes every receiver with nothing; pushes are refused until the next Open.
    void Close();

    // Without waiting: false when the queue is closed, or full (then counted as dropped).
    bool TryPush(PacketMsg m);
    // Waits for room until ctx ends; false when ctx ended or the queue is closed.
    bool Push(const base::Context &ctx, PacketMsg m);
    // Several at once, in order, without waiting: each that does not fit is dropped and
    // counted. One wake-up for the lot.
    void TryPushAll(std::deque<PacketMsg> &ms);
    // Waits for the next packet of generation gen; nullopt once that generation is closed.
    std::optional<PacketMsg> Pop(std::uint64_t gen);

    std::uint64_t Dropped() const;
    // Receivers waiting right now; lets a test wait for one instead of sleeping.
    std::size_t Waiting() const;

  private:
    static std::size_t cost(const PacketMsg &m) { return m.data.size() + kPacketOverhead; }
    bool fits(const PacketMsg &m) const { return bytes_ + cost(m) <= capacity_; } // under mu_
    // Under mu_: queues m, or counts it dropped when it does not fit.
    bool admit(PacketMsg &m);
    // Releases lock, then wakes as many receivers as packets were added.
    void wake(std::unique_lock<std::mutex> &lock, std::size_t added);

    const std::size_t capacity_;
    mutable std::mutex mu_; // guards everything below
    std::condition_variable nonEmpty_, room_;
    std::deque<PacketMsg> queue_;
    std::size_t bytes_ = 0;
    std::uint64_t gen_ = 0;
    bool open_ = false;
    std::size_t waiting_ = 0; // receivers in Pop
    std::size_t pushers_ = 0; // senders in Push waiting for room
    std::uint64_t dropped_ = 0;
};

} // namespace oxa::bind
