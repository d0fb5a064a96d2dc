#pragma once
// Key material that wipes itself when it goes away (sodium_memzero cannot be optimised out).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace oxa::crypto {

// Overwrites n bytes at p with zeros in a way the compiler keeps.
void Wipe(void *p, std::size_t n);

template <std::size_t N> class Secret {
  public:
    Secret() = default;
    explicit Secret(std::span<const std::uint8_t, N> b) {
        std::copy(b.begin(), b.end(), b_.begin());
    }
    Secret(const Secret &) = default;
    Secret &operator=(const Secret &) = default;
    ~Secret() { Wipe(b_.data(), N); }

    std::uint8_t *data() { return b_.data(); }
    const std::uint8_t *data() const { return b_.data(); }
    static constexpr std::size_t size() { return N; }
    std::span<std::uint8_t, N> span() { return b_; }
    std::span<const std::uint8_t, N> span() const { return b_; }
    std::array<std::uint8_t, N> &bytes() { return b_; }
    const std::array<std::uint8_t, N> &bytes() const { return b_; }
    void Clear() { Wipe(b_.data(), N); }
    bool IsZero() const {
        std::uint8_t acc = 0;
        for (auto v : b_)
            acc |= v;
        return acc == 0;
    }
    // Constant-time comparison.
    bool operator==(const Secret &o) const {
        std::uint8_t acc = 0;
        for (std::size_t i = 0; i < N; ++i)
            acc |= b_[i] ^ o.b_[i];
        return acc == 0;
    }

  private:
    std::array<std::uint8_t, N> b_{};
};

} // namespace oxa::crypto
