#pragma once
// Transport data messages (paper §5.4.6): header (type 4, receiver index, 64-bit
// counter), then the IP packet padded with zeros to a multiple of 16 and sealed with
// ChaCha20-Poly1305 under the keypair's key and the counter as nonce. An empty packet is
// a keepalive. Both directions work in place in the engine's 65535-byte message buffers,
// where an outgoing packet starts kTransportHeaderSize bytes in.
#include "crypto/aead.h"
#include "wireguard/constants.h"
#include "wireguard/keypair.h"

#include <cstdint>
#include <optional>
#include <span>

namespace oxa::wireguard {

// The padded length of an `len`-byte packet on a link with this MTU: up to the next
// multiple of 16 but not past the MTU (a packet already longer stays as it is).
std::size_t PaddedLength(std::size_t len, std::size_t mtu);

// Seals the `len`-byte packet at buf[kTransportHeaderSize...] in place: pads it, writes
// the header in front and the tag behind. buf must hold the padded packet plus the tag.
// Returns the message length. `counter` comes from kp.NextSendCounter().
std::size_t SealTransport(crypto::ChaChaPoly &aead, const Keypair &kp, std::uint64_t counter,
                          std::span<std::uint8_t> buf, std::size_t len, std::size_t mtu);

// Opens a transport message (all of `msg`, header included) in place. Returns the
// plaintext (padding included; the IP header says how much is packet) or nothing when it
// does not authenticate. The counter is not yet checked against replay: the peer's
// sequential receiver does that with kp.replay.Accept(counter) afterwards.
std::optional<std::span<std::uint8_t>> OpenTransport(crypto::ChaChaPoly &aead, const Keypair &kp,
                                                     std::uint64_t counter,
                                                     std::span<std::uint8_t> msg);

} // namespace oxa::wireguard
