#pragma once
// Two DatagramTransports joined in memory on one io_context, with seeded loss,
// duplication and reordering. Delivery is always posted, never synchronous, as a socket's
// would be, so no layer re-enters itself through its peer.
#include "webrtc/datagram.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace oxa::webrtc::test {

struct Impairment {
    double loss = 0, duplicate = 0, reorder = 0; // probabilities per datagram
};

class MemoryEnd final : public DatagramTransport {
  public:
    void Send(std::span<const std::uint8_t> d) override;
    // Counts what this end sent, and what the impairment dropped of it.
    std::uint64_t sent = 0, dropped = 0;
    Impairment impairment;
    bool blackhole = false; // drops everything this end sends
    // Drops what this end sends above this size, as a path with a smaller MTU would.
    std::size_t maxDatagram = SIZE_MAX;

  private:
    friend class MemoryLink;
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::vector<std::uint8_t> held_; // a datagram kept back to swap with the next one
};

struct MemoryEnd::Shared {
    boost::asio::io_context &io;
    std::mt19937_64 rng;
    std::weak_ptr<MemoryEnd> a, b;
};

class MemoryLink {
  public:
    MemoryLink(boost::asio::io_context &io, std::uint64_t seed = 1)
        : a(std::make_shared<MemoryEnd>()), b(std::make_shared<MemoryEnd>()) {
        auto s =
            std::make_shared<MemoryEnd::Shared>(MemoryEnd::Shared{io, std::mt19937_64(seed), a, b});
        a->shared_ = b->shared_ = s;
    }
    std::shared_ptr<MemoryEnd> a, b;
};

inline void MemoryEnd::Send(std::span<const std::uint8_t> d) {
    ++sent;
    auto &rng = shared_->rng;
    std::uniform_real_distribution<double> u(0, 1);
    if (blackhole || d.size() > maxDatagram || u(rng) < impairment.loss) {
        ++dropped;
        return;
    }
    std::weak_ptr<MemoryEnd> to = this == shared_->a.lock().get() ? shared_->b : shared_->a;
    auto deliver = [this, to](std::vector<std::uint8_t> bytes) {
        boost::asio::post(shared_->io, [to, bytes = std::move(bytes)] {
            if (auto p = to.lock(); p && p->onReceive)
                p->onReceive(bytes);
        });
    };
    std::vector<std::uint8_t> bytes(d.begin(), d.end());
    if (u(rng) < impairment.duplicate)
        deliver(bytes);
    if (held_.empty() && u(rng) < impairment.reorder) {
        held_ = std::move(bytes);
        return;
    }
    deliver(std::move(bytes));
    if (!held_.empty())
        deliver(std::exchange(held_, {}));
}

} // namespace oxa::webrtc::test
