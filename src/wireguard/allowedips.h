#pragma once
// The allowed-IPs table (paper §3, "cryptokey routing"): prefixes of IPv4 and IPv6
// addresses mapped to peers, looked up by longest prefix. The same table serves both
// directions: an outgoing packet's destination picks the peer to encrypt for, and a
// decrypted packet is accepted only when its source looks up to the peer it came from.
// A prefix belongs to at most one peer: inserting it again moves it. Host bits are
// masked off on insert.
//
// Lookup is one hash probe per prefix length in use, longest first. Locked with a
// reader/writer lock: lookups on the data path run in parallel.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

namespace oxa::wireguard {

struct IPPrefix {
    std::array<std::uint8_t, 16> addr{}; // IPv4 in the first 4 bytes
    bool v4 = false;
    std::uint8_t bits = 0;

    std::size_t AddrLen() const { return v4 ? 4 : 16; }
    bool operator==(const IPPrefix &) const = default;
};

// V: a peer handle, compared with == (e.g. a raw or shared pointer).
template <class V> class AllowedIPs {
  public:
    // `addr`: 4 or 16 bytes; bits up to 32 / 128. False for anything else.
    bool Insert(std::span<const std::uint8_t> addr, std::uint8_t bits, V v) {
        Key k;
        if (!makeKey(addr, bits, k))
            return false;
        std::unique_lock lk(mu_);
        auto &fam = family(addr.size() == 4);
        fam.byLength[bits][k] = std::move(v);
        return true;
    }
    bool Remove(std::span<const std::uint8_t> addr, std::uint8_t bits) {
        Key k;
        if (!makeKey(addr, bits, k))
            return false;
        std::unique_lock lk(mu_);
        auto &fam = family(addr.size() == 4);
        auto it = fam.byLength.find(bits);
        if (it == fam.byLength.end() || !it->second.erase(k))
            return false;
        if (it->second.empty())
            fam.byLength.erase(it);
        return true;
    }
    void RemoveByPeer(const V &v) {
        std::unique_lock lk(mu_);
        for (auto *fam : {&v4_, &v6_}) {
            for (auto it = fam->byLength.begin(); it != fam->byLength.end();) {
                std::erase_if(it->second, [&](const auto &e) { return e.second == v; });
                it = it->second.empty() ? fam->byLength.erase(it) : std::next(it);
            }
        }
    }
    // The peer whose prefix holds `addr` most specifically.
    std::optional<V> Lookup(std::span<const std::uint8_t> addr) const {
        if (addr.size() != 4 && addr.size() != 16)
            return std::nullopt;
        const Key full = load(addr);
        std::shared_lock lk(mu_);
        const auto &fam = addr.size() == 4 ? v4_ : v6_;
        for (const auto &[bits, table] : fam.byLength) { // longest first
            auto it = table.find(mask(full, bits, addr.size() == 4));
            if (it != table.end())
                return it->second;
        }
        return std::nullopt;
    }
    // A peer's prefixes, IPv4 first, each family in ascending order.
    std::vector<IPPrefix> EntriesForPeer(const V &v) const {
        std::vector<IPPrefix> out;
        std::shared_lock lk(mu_);
        for (bool isV4 : {true, false}) {
            std::vector<std::pair<Key, std::uint8_t>> found;
            for (const auto &[bits, table] : isV4 ? v4_.byLength : v6_.byLength)
                for (const auto &[k, val] : table)
                    if (val == v)
                        found.emplace_back(k, bits);
            std::sort(found.begin(), found.end());
            for (auto &[k, bits] : found) {
                IPPrefix p;
                p.v4 = isV4;
                p.bits = bits;
                store(k, isV4, p.addr);
                out.push_back(p);
            }
        }
        return out;
    }
    void Clear() {
        std::unique_lock lk(mu_);
        v4_.byLength.clear();
        v6_.byLength.clear();
    }

  private:
    using Key = unsigned __int128; // the address as a big-endian number, IPv4 in the low 32 bits
    struct KeyHash {
        std::size_t operator()(Key k) const {
            return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k) ^
                                              static_cast<std::uint64_t>(k >> 64) *
                                                  0x9e3779b97f4a7c15ull);
        }
    };
    struct Family {
        std::map<std::uint8_t, std::unordered_map<Key, V, KeyHash>, std::greater<>> byLength;
    };

    static Key load(std::span<const std::uint8_t> addr) {
        Key k = 0;
        for (auto b : addr)
            k = (k << 8) | b;
        return k;
    }
    static void store(Key k, bool v4, std::array<std::uint8_t, 16> &out) {
        const std::size_t n = v4 ? 4 : 16;
        for (std::size_t i = 0; i < n; ++i)
            out[n - 1 - i] = static_cast<std::uint8_t>(k >> (8 * i));
    }
    static Key mask(Key k, std::uint8_t bits, bool v4) {
        const unsigned width = v4 ? 32 : 128;
        if (bits == 0)
            return 0;
        if (bits >= width)
            return k;
        return k & ~((Key(1) << (width - bits)) - 1);
    }
    static bool makeKey(std::span<const std::uint8_t> addr, std::uint8_t bits, Key &k) {
        if (addr.size() == 4 ? bits > 32 : (addr.size() != 16 || bits > 128))
            return false;
        k = mask(load(addr), bits, addr.size() == 4);
        return true;
    }
    Family &family(bool v4) { return v4 ? v4_ : v6_; }

    mutable std::shared_mutex mu_; // guards v4_ and v6_
    Family v4_, v6_;
};

} // namespace oxa::wireguard
