#pragma once
// Transport keys from one completed handshake, a peer's previous/current/next keypairs,
// and the table of 32-bit receiver indices that routes inbound messages to them.
//
// The device drives keypairs like this:
//   - Handshake::BeginSession gives a Keypair; the device files it under its localIndex
//     in the IndexTable (replacing the handshake's entry) and calls Keypairs::Install.
//     An initiator's keypair becomes current at once; a responder's waits as `next`
//     until a transport message authenticates under it (Keypairs::ReceivedWith returns
//     true: that is the responder's "handshake complete").
//   - Sending: Keypairs::Current(), then Keypair::UsableForSend(now) and
//     Keypair::NextSendCounter(); nothing usable means start a handshake and queue.
//   - Receiving: IndexTable lookup by the message's receiver index, then
//     Keypair::UsableForReceive(now), OpenTransport (transport.h) and, in the peer's
//     sequential receiver, Keypair::replay.Accept(counter).
//   - Every keypair the calls return as dropped must be removed from the IndexTable.
#include "crypto/aead.h"
#include "crypto/random.h"
#include "wireguard/constants.h"
#include "wireguard/replay.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace oxa::wireguard {

struct Keypair {
    crypto::AeadKey send;
    crypto::AeadKey receive;
    std::atomic<std::uint64_t> sendCounter{0};
    ReplayWindow replay; // owned by the peer's sequential receiver
    Time created{};
    bool isInitiator = false;
    std::uint32_t localIndex = 0;  // what the peer puts in its messages to us
    std::uint32_t remoteIndex = 0; // what we put in ours

    // The counter for the next message, or nothing once the message limit is reached.
    std::optional<std::uint64_t> NextSendCounter();
    // Keys older than RejectAfterTime, or exhausted, are never used (paper §6.2).
    bool UsableForSend(Time now) const;
    bool UsableForReceive(Time now) const;
    // Makes the keys unusable for sending without erasing them.
    void Expire() { sendCounter.store(kRejectAfterMessages); }
};
using KeypairPtr = std::shared_ptr<Keypair>;

// A peer's keypairs. Internally locked; any thread may call.
class Keypairs {
  public:
    // Installs fresh keys; returns the keypairs that fell out.
    std::vector<KeypairPtr> Install(KeypairPtr kp);
    // A transport message authenticated under kp. When kp was `next` it becomes current
    // (returns true: the responder's handshake is complete); `dropped` gets what fell out.
    bool ReceivedWith(const KeypairPtr &kp, std::vector<KeypairPtr> &dropped);
    KeypairPtr Current() const;
    KeypairPtr Next() const;
    KeypairPtr Previous() const;
    // Current and next keys can no longer send; a fresh handshake is needed.
    void ExpireCurrent();
    // Forgets all keys (the 540-second erasure, peer removal); returns them.
    std::vector<KeypairPtr> Clear();

  private:
    mutable std::mutex mu_; // guards the three pointers
    KeypairPtr previous_, current_, next_;
};

// Random 32-bit receiver indices (paper §5.4.2: chosen at random, not counted, so they
// reveal nothing). Internally locked.
template <class V> class IndexTable {
  public:
    // Files v under a fresh random index and returns it.
    std::uint32_t Insert(V v) {
        std::lock_guard lk(mu_);
        for (;;) {
            const std::uint32_t idx = crypto::RandomU32();
            if (idx == 0 || entries_.count(idx))
                continue; // 0 reads as "unset" in logs
            entries_.emplace(idx, std::move(v));
            return idx;
        }
    }
    // Replaces the value under an existing index (handshake -> keypair); false if gone.
    bool Swap(std::uint32_t idx, V v) {
        std::lock_guard lk(mu_);
        auto it = entries_.find(idx);
        if (it == entries_.end())
            return false;
        it->second = std::move(v);
        return true;
    }
    void Remove(std::uint32_t idx) {
        std::lock_guard lk(mu_);
        entries_.erase(idx);
    }
    std::optional<V> Lookup(std::uint32_t idx) const {
        std::lock_guard lk(mu_);
        auto it = entries_.find(idx);
        if (it == entries_.end())
            return std::nullopt;
        return it->second;
    }
    std::size_t Size() const {
        std::lock_guard lk(mu_);
        return entries_.size();
    }

  private:
    mutable std::mutex mu_; // guards entries_
    std::unordered_map<std::uint32_t, V> entries_;
};

} // namespace oxa::wireguard
