/*
 * Converts channel-open requests and their acknowledgements to and from bytes. Encode writes a
 * fixed big-endian header followed by the two strings without terminators, and Decode branches on
 * the first byte, then checks every length before it copies text. Nothing is kept between calls,
 * so they may come in any order.
 */
#include "webrtc/sctp/dcep.h"

#include "base/bytes.h"

namespace oxa::webrtc::sctp::dcep {
namespace {

// RFC 8832 §8.2.1 message types.
constexpr std::uint8_t kDataChannelAck = 0x02, kDataChannelOpen = 0x03;
// Message type, channel type, priority, reliability, label and protocol lengths.
constexpr std::size_t kOpenHeader = 12;

// The enum has a fixed underlying type, so casting any byte is well defined and the switch does
// the filtering: 0x81 passes, 0x03 does not.
bool knownType(std::uint8_t t) {
    switch (ChannelType(t)) {
    case ChannelType::reliable:
    case ChannelType::reliableUnordered:
    case ChannelType::partialReliableRexmit:
    case ChannelType::partialReliableRexmitUnordered:
    case ChannelType::partialReliableTimed:
    case ChannelType::partialReliableTimedUnordered:
        return true;
    }
    return false;
}

} // namespace

std::vector<std::uint8_t> Encode(const Open &o) {
    std::vector<std::uint8_t> b;
    b.reserve(kOpenHeader + o.label.size() + o.protocol.size());
    b.push_back(kDataChannelOpen);
    b.push_back(std::uint8_t(o.type));
    base::AppendBe16(b, o.priority);
    base::AppendBe32(b, o.reliability);
    base::AppendBe16(b, std::uint16_t(o.label.size()));
    base::AppendBe16(b, std::uint16_t(o.protocol.size()));
    b.insert(b.end(), o.label.begin(), o.label.end());
    b.insert(b.end(), o.protocol.begin(), o.protocol.end());
    return b;
}

std::vector<std::uint8_t> EncodeAck() {
    return {kDataChannelAck};
}

base::Result<Message> Decode(std::span<const std::uint8_t> b) {
    if (b.empty())
        return base::Error::New("dcep: empty message");
    if (b[0] == kDataChannelAck) {
        // RFC 8832 §5.2: the ACK is the type byte alone.
        if (b.size() != 1)
            return base::Error::New("dcep: bad ACK length");
        return Message(Ack{});
    }
    if (b[0] != kDataChannelOpen)
        return base::Errorf("dcep: unknown message type {}", b[0]);
    // Must precede the reads below, which reach byte 11.
    if (b.size() < kOpenHeader)
        return base::Error::New("dcep: short OPEN");
    auto u16 = [&](std::size_t i) { return base::LoadBe16(b, i); };
    if (!knownType(b[1]))
        return base::Errorf("dcep: unknown channel type {}", b[1]);
    std::size_t labelLen = u16(8), protocolLen = u16(10);
    // An exact match keeps both string ranges inside the buffer and refuses trailing bytes: a
    // 4-byte label with no protocol needs 12 + 4 + 0 = 16. Two 16-bit lengths cannot overflow this
    // sum.
    if (kOpenHeader + labelLen + protocolLen != b.size())
        return base::Error::New("dcep: OPEN lengths disagree with its size");
    Open o;
    o.type = ChannelType(b[1]);
    o.priority = u16(2);
    o.reliability = base::LoadBe32(b, 4);
    auto text = b.subspan(kOpenHeader);
    o.label.assign(text.begin(), text.begin() + std::ptrdiff_t(labelLen));
    o.protocol.assign(text.begin() + std::ptrdiff_t(labelLen), text.end());
    return Message(std::move(o));
}

} // namespace oxa::webrtc::sctp::dcep
