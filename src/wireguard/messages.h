#pragma once
// Wire layouts of the four WireGuard messages (paper §5.4), little-endian integers.
// Decode is the one entry point for inbound bytes: it checks the type and the exact
// length (a transport message: at least header plus tag) and nothing else; everything
// cryptographic happens in noise.h, cookie.h and transport.h.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace oxa::wireguard {

enum class MessageType : std::uint32_t {
    initiation = 1,
    response = 2,
    cookieReply = 3,
    transport = 4,
};

constexpr std::size_t kMessageInitiationSize = 148;
constexpr std::size_t kMessageResponseSize = 92;
constexpr std::size_t kMessageCookieReplySize = 64;
constexpr std::size_t kMessageTransportHeaderSize = 16;
constexpr std::size_t kMessageTransportMinSize = kMessageTransportHeaderSize + 16;
constexpr std::size_t kMessageKeepaliveSize = kMessageTransportMinSize;

using Key32 = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 16>;

struct MessageInitiation {
    static constexpr std::size_t kSize = kMessageInitiationSize;
    static constexpr std::size_t kMac1Offset = 116;
    static constexpr std::size_t kMac2Offset = 132;
    std::uint32_t sender = 0;
    Key32 ephemeral{};
    std::array<std::uint8_t, 32 + 16> encryptedStatic{};
    std::array<std::uint8_t, 12 + 16> encryptedTimestamp{};
    Mac mac1{};
    Mac mac2{};

    std::array<std::uint8_t, kSize> Encode() const;
    static MessageInitiation Decode(std::span<const std::uint8_t, kSize> b);
};

struct MessageResponse {
    static constexpr std::size_t kSize = kMessageResponseSize;
    static constexpr std::size_t kMac1Offset = 60;
    static constexpr std::size_t kMac2Offset = 76;
    std::uint32_t sender = 0;
    std::uint32_t receiver = 0;
    Key32 ephemeral{};
    std::array<std::uint8_t, 16> encryptedNothing{};
    Mac mac1{};
    Mac mac2{};

    std::array<std::uint8_t, kSize> Encode() const;
    static MessageResponse Decode(std::span<const std::uint8_t, kSize> b);
};

struct MessageCookieReply {
    static constexpr std::size_t kSize = kMessageCookieReplySize;
    std::uint32_t receiver = 0;
    std::array<std::uint8_t, 24> nonce{};
    std::array<std::uint8_t, 16 + 16> encryptedCookie{};

    std::array<std::uint8_t, kSize> Encode() const;
    static MessageCookieReply Decode(std::span<const std::uint8_t, kSize> b);
};

// A transport message decodes to its header and a view of the sealed payload inside the
// caller's buffer (so it can be opened in place).
struct MessageTransport {
    std::uint32_t receiver = 0;
    std::uint64_t counter = 0;
    std::span<const std::uint8_t> sealed; // ciphertext and tag, at least 16 bytes
};

using Message =
    std::variant<MessageInitiation, MessageResponse, MessageCookieReply, MessageTransport>;

// The message in `b`, or nothing for an unknown type or a wrong length.
std::optional<Message> Decode(std::span<const std::uint8_t> b);

// The one length every handshake message of this type has; 0 for a type that is not a
// handshake type.
constexpr std::size_t HandshakeMessageSize(std::uint32_t type) {
    switch (static_cast<MessageType>(type)) {
    case MessageType::initiation:
        return kMessageInitiationSize;
    case MessageType::response:
        return kMessageResponseSize;
    case MessageType::cookieReply:
        return kMessageCookieReplySize;
    default:
        return 0;
    }
}

// The type of a message without decoding it (0 for anything too short), so a receive
// loop can route handshake messages to their queue before the work of decoding.
std::uint32_t PeekType(std::span<const std::uint8_t> b);

// Writes the 16-byte transport header at the start of `out`.
void EncodeTransportHeader(std::span<std::uint8_t, kMessageTransportHeaderSize> out,
                           std::uint32_t receiver, std::uint64_t counter);

} // namespace oxa::wireguard
