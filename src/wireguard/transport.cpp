/*
 * Pads, seals and opens transport data messages within the caller's buffer. SealTransport sizes
 * the message through PaddedLength, then writes the header, ciphertext and tag around the packet.
 * OpenTransport reverses this and returns a view into the same message.
 */
#include "wireguard/transport.h"

#include "wireguard/messages.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace oxa::wireguard {

std::size_t PaddedLength(std::size_t len, std::size_t mtu) {
    const std::size_t padded = (len + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
    // With an MTU of 1420, 1415 bytes would round up to 1424 and are held at 1420, while a
    // 1500-byte packet stays 1500. The result is never below len, so padded - len in SealTransport
    // cannot wrap.
    if (padded > mtu)
        return std::max(len, mtu);
    return padded;
}

std::size_t SealTransport(crypto::ChaChaPoly &aead, const Keypair &kp, std::uint64_t counter,
                          std::span<std::uint8_t> buf, std::size_t len, std::size_t mtu) {
    const std::size_t padded = PaddedLength(len, mtu);
    const std::size_t total = kTransportHeaderSize + padded + crypto::kTagSize;
    if (buf.size() < total)
        std::abort(); // a caller's buffer bug, never input-driven
    // Whatever lay behind the packet in the buffer would otherwise be sealed and sent as padding.
    std::memset(buf.data() + kTransportHeaderSize + len, 0, padded - len);
    EncodeTransportHeader(buf.first<kMessageTransportHeaderSize>(), kp.remoteIndex, counter);
    auto plain = buf.subspan(kTransportHeaderSize, padded);
    aead.Seal(kp.send, counter, plain, {},
              buf.subspan(kTransportHeaderSize, padded + crypto::kTagSize));
    return total;
}

std::optional<std::span<std::uint8_t>> OpenTransport(crypto::ChaChaPoly &aead, const Keypair &kp,
                                                     std::uint64_t counter,
                                                     std::span<std::uint8_t> msg) {
    if (msg.size() < kMessageTransportMinSize)
        return std::nullopt;
    if (counter >= kRejectAfterMessages)
        return std::nullopt;
    auto sealed = msg.subspan(kMessageTransportHeaderSize);
    auto plain = sealed.first(sealed.size() - crypto::kTagSize);
    if (!aead.Open(kp.receive, counter, sealed, {}, plain))
        return std::nullopt;
    return plain;
}

} // namespace oxa::wireguard
