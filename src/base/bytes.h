#pragma once
// Fixed-width integers in and out of wire bytes: big-endian (network order) for protocol
// headers, little-endian for WireGuard's indices and counters. Written byte by byte, so
// alignment never matters and every form is constexpr; the compiler folds each into one
// load or store and a byte swap.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace oxa::base {

// The byte types packets arrive in: uint8_t buffers, std::byte frames, char strings.
template <class B>
concept WireByte = std::same_as<B, std::uint8_t> || std::same_as<B, std::byte> ||
    std::same_as<B, char> || std::same_as<B, unsigned char>;

namespace bytes_detail {

// Shift of byte i of a T written most significant byte first.
template <class T> constexpr unsigned bigShift(std::size_t i) {
    return unsigned(8 * (sizeof(T) - 1 - i));
}

template <std::unsigned_integral T, bool big, WireByte B, std::size_t... I>
constexpr T load(const B *p, std::index_sequence<I...>) {
    return T(((T(std::uint8_t(p[I])) << (big ? bigShift<T>(I) : 8 * I)) | ...));
}

template <std::unsigned_integral T, bool big, WireByte B, std::size_t... I>
constexpr void store(B *p, T v, std::index_sequence<I...>) {
    ((p[I] = B(std::uint8_t(v >> (big ? bigShift<T>(I) : 8 * I)))), ...);
}

template <std::unsigned_integral T, bool big, WireByte B> constexpr T load(const B *p) {
    return load<T, big>(p, std::make_index_sequence<sizeof(T)>());
}
template <std::unsigned_integral T, bool big, WireByte B> constexpr void store(B *p, T v) {
    store<T, big>(p, v, std::make_index_sequence<sizeof(T)>());
}

} // namespace bytes_detail

// Big-endian at p.
template <WireByte B> constexpr std::uint16_t LoadBe16(const B *p) {
    return bytes_detail::load<std::uint16_t, true>(p);
}
template <WireByte B> constexpr std::uint32_t LoadBe32(const B *p) {
    return bytes_detail::load<std::uint32_t, true>(p);
}
template <WireByte B> constexpr std::uint64_t LoadBe64(const B *p) {
    return bytes_detail::load<std::uint64_t, true>(p);
}
template <WireByte B> constexpr void StoreBe16(B *p, std::uint16_t v) {
    bytes_detail::store<std::uint16_t, true>(p, v);
}
template <WireByte B> constexpr void StoreBe32(B *p, std::uint32_t v) {
    bytes_detail::store<std::uint32_t, true>(p, v);
}
template <WireByte B> constexpr void StoreBe64(B *p, std::uint64_t v) {
    bytes_detail::store<std::uint64_t, true>(p, v);
}

// Little-endian at p.
template <WireByte B> constexpr std::uint16_t LoadLe16(const B *p) {
    return bytes_detail::load<std::uint16_t, false>(p);
}
template <WireByte B> constexpr std::uint32_t LoadLe32(const B *p) {
    return bytes_detail::load<std::uint32_t, false>(p);
}
template <WireByte B> constexpr std::uint64_t LoadLe64(const B *p) {
    return bytes_detail::load<std::uint64_t, false>(p);
}
template <WireByte B> constexpr void StoreLe16(B *p, std::uint16_t v) {
    bytes_detail::store<std::uint16_t, false>(p, v);
}
template <WireByte B> constexpr void StoreLe32(B *p, std::uint32_t v) {
    bytes_detail::store<std::uint32_t, false>(p, v);
}
template <WireByte B> constexpr void StoreLe64(B *p, std::uint64_t v) {
    bytes_detail::store<std::uint64_t, false>(p, v);
}

// Big-endian at offset `at` of a packet; the caller has checked the length.
constexpr std::uint16_t LoadBe16(std::span<const std::uint8_t> p, std::size_t at) {
    return LoadBe16(p.data() + at);
}
constexpr std::uint32_t LoadBe32(std::span<const std::uint8_t> p, std::size_t at) {
    return LoadBe32(p.data() + at);
}
constexpr std::uint64_t LoadBe64(std::span<const std::uint8_t> p, std::size_t at) {
    return LoadBe64(p.data() + at);
}
constexpr void StoreBe16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t v) {
    StoreBe16(p.data() + at, v);
}
constexpr void StoreBe32(std::span<std::uint8_t> p, std::size_t at, std::uint32_t v) {
    StoreBe32(p.data() + at, v);
}
constexpr void StoreBe64(std::span<std::uint8_t> p, std::size_t at, std::uint64_t v) {
    StoreBe64(p.data() + at, v);
}

// Big-endian onto the end of a message being built.
constexpr void AppendBe16(std::vector<std::uint8_t> &b, std::uint16_t v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}
constexpr void AppendBe32(std::vector<std::uint8_t> &b, std::uint32_t v) {
    AppendBe16(b, std::uint16_t(v >> 16));
    AppendBe16(b, std::uint16_t(v));
}
constexpr void AppendBe64(std::vector<std::uint8_t> &b, std::uint64_t v) {
    AppendBe32(b, std::uint32_t(v >> 32));
    AppendBe32(b, std::uint32_t(v));
}

} // namespace oxa::base
