/*
 * Converts the WireGuard messages between structs and wire bytes. Writer and Reader are cursors
 * that move past each field, so the order of calls in an Encode or Decode is the wire layout, and
 * the two must match. Inbound bytes go through the free Decode, which picks the message by its
 * type word and checks the length before a member Decode reads anything. MACs and sealed fields
 * are only copied here, so a decoded message is not yet authenticated.
 */
#include "wireguard/messages.h"

#include <algorithm>

namespace oxa::wireguard {
namespace {

// Writes integers low byte first whatever the host's byte order: u32(1) gives 01 00 00 00. It has
// no bounds check, so the buffer must hold everything written.
class Writer {
  public:
    explicit Writer(std::uint8_t *p) : p_(p) {}
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            *p_++ = static_cast<std::uint8_t>(v >> (8 * i));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            *p_++ = static_cast<std::uint8_t>(v >> (8 * i));
    }
    template <std::size_t N> void bytes(const std::array<std::uint8_t, N> &a) {
        p_ = std::copy(a.begin(), a.end(), p_);
    }

  private:
    std::uint8_t *p_;
};

class Reader {
  public:
    explicit Reader(const std::uint8_t *p) : p_(p) {}
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= std::uint32_t(*p_++) << (8 * i);
        return v;
    }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        // The byte is widened before the shift because it would otherwise promote to int, where
        // shifts of 32 and more are undefined.
        for (int i = 0; i < 8; ++i)
            v |= std::uint64_t(*p_++) << (8 * i);
        return v;
    }
    template <std::size_t N> void bytes(std::array<std::uint8_t, N> &a) {
        std::copy(p_, p_ + N, a.begin());
        p_ += N;
    }

  private:
    const std::uint8_t *p_;
};

} // namespace

std::array<std::uint8_t, MessageInitiation::kSize> MessageInitiation::Encode() const {
    // The array starts uninitialised, so the writes must fill it exactly: 4+4+32+48+28 = 116 bytes
    // up to mac1, which is kMac1Offset, then two MACs of 16 make 148.
    std::array<std::uint8_t, kSize> b;
    Writer w(b.data());
    w.u32(static_cast<std::uint32_t>(MessageType::initiation));
    w.u32(sender);
    w.bytes(ephemeral);
    w.bytes(encryptedStatic);
    w.bytes(encryptedTimestamp);
    w.bytes(mac1);
    w.bytes(mac2);
    return b;
}

MessageInitiation MessageInitiation::Decode(std::span<const std::uint8_t, kSize> b) {
    MessageInitiation m;
    Reader r(b.data());
    // Reads and discards the type word, which the caller has already matched; the call is still
    // needed to move the cursor to the sender.
    r.u32();
    m.sender = r.u32();
    r.bytes(m.ephemeral);
    r.bytes(m.encryptedStatic);
    r.bytes(m.encryptedTimestamp);
    r.bytes(m.mac1);
    r.bytes(m.mac2);
    return m;
}

std::array<std::uint8_t, MessageResponse::kSize> MessageResponse::Encode() const {
    std::array<std::uint8_t, kSize> b;
    Writer w(b.data());
    w.u32(static_cast<std::uint32_t>(MessageType::response));
    w.u32(sender);
    w.u32(receiver);
    w.bytes(ephemeral);
    w.bytes(encryptedNothing);
    w.bytes(mac1);
    w.bytes(mac2);
    return b;
}

MessageResponse MessageResponse::Decode(std::span<const std::uint8_t, kSize> b) {
    MessageResponse m;
    Reader r(b.data());
    r.u32();
    m.sender = r.u32();
    m.receiver = r.u32();
    r.bytes(m.ephemeral);
    r.bytes(m.encryptedNothing);
    r.bytes(m.mac1);
    r.bytes(m.mac2);
    return m;
}

std::array<std::uint8_t, MessageCookieReply::kSize> MessageCookieReply::Encode() const {
    std::array<std::uint8_t, kSize> b;
    Writer w(b.data());
    w.u32(static_cast<std::uint32_t>(MessageType::cookieReply));
    w.u32(receiver);
    w.bytes(nonce);
    w.bytes(encryptedCookie);
    return b;
}

MessageCookieReply MessageCookieReply::Decode(std::span<const std::uint8_t, kSize> b) {
    MessageCookieReply m;
    Reader r(b.data());
    r.u32();
    m.receiver = r.u32();
    r.bytes(m.nonce);
    r.bytes(m.encryptedCookie);
    return m;
}

std::uint32_t PeekType(std::span<const std::uint8_t> b) {
    // No MessageType has the value 0, so a short buffer matches no case in Decode and is rejected
    // there.
    if (b.size() < 4)
        return 0;
    return Reader(b.data()).u32();
}

void EncodeTransportHeader(std::span<std::uint8_t, kMessageTransportHeaderSize> out,
                           std::uint32_t receiver, std::uint64_t counter) {
    Writer w(out.data());
    w.u32(static_cast<std::uint32_t>(MessageType::transport));
    w.u32(receiver);
    w.u64(counter);
}

std::optional<Message> Decode(std::span<const std::uint8_t> b) {
    // The type is a full 32-bit field: the three reserved bytes must be zero.
    switch (static_cast<MessageType>(PeekType(b))) {
    case MessageType::initiation:
        if (b.size() != MessageInitiation::kSize)
            return std::nullopt;
        return MessageInitiation::Decode(b.first<MessageInitiation::kSize>());
    case MessageType::response:
        if (b.size() != MessageResponse::kSize)
            return std::nullopt;
        return MessageResponse::Decode(b.first<MessageResponse::kSize>());
    case MessageType::cookieReply:
        if (b.size() != MessageCookieReply::kSize)
            return std::nullopt;
        return MessageCookieReply::Decode(b.first<MessageCookieReply::kSize>());
    case MessageType::transport: {
        if (b.size() < kMessageTransportMinSize)
            return std::nullopt;
        // Starts after the 4-byte type. The length check guarantees the 12 bytes read here and a
        // 16-byte tag, so a 32-byte message leaves just the tag in sealed. That span points into
        // b, so the caller's buffer must outlive the message.
        Reader r(b.data() + 4);
        MessageTransport m;
        m.receiver = r.u32();
        m.counter = r.u64();
        m.sealed = b.subspan(kMessageTransportHeaderSize);
        return m;
    }
    }
    return std::nullopt;
}

} // namespace oxa::wireguard
