#include "webrtc/ice/turn_framing.h"

#include "base/bytes.h"

namespace oxa::webrtc::ice {

namespace {

std::size_t padded4(std::size_t n) {
    return (n + 3) & ~std::size_t(3);
}

} // namespace

std::optional<ChannelData> ParseChannelData(std::span<const std::uint8_t> msg) {
    if (msg.size() < kChannelDataHeader)
        return std::nullopt;
    std::uint16_t channel = base::LoadBe16(msg.data());
    std::size_t len = base::LoadBe16(msg.data() + 2);
    if (channel < kMinChannel || channel > kMaxChannel)
        return std::nullopt;
    if (kChannelDataHeader + len > msg.size())
        return std::nullopt;
    // RFC 8656 §12.5: anything after the payload is padding, at most to the next multiple of 4.
    if (msg.size() > padded4(kChannelDataHeader + len))
        return std::nullopt;
    return ChannelData{channel, msg.subspan(kChannelDataHeader, len)};
}

std::vector<std::uint8_t> EncodeChannelData(std::uint16_t channel,
                                            std::span<const std::uint8_t> payload, bool pad) {
    std::size_t len = kChannelDataHeader + payload.size();
    std::vector<std::uint8_t> out(pad ? padded4(len) : len, 0);
    base::StoreBe16(out.data(), channel);
    base::StoreBe16(out.data() + 2, std::uint16_t(payload.size()));
    std::copy(payload.begin(), payload.end(), out.begin() + kChannelDataHeader);
    return out;
}

void StreamFramer::Push(std::span<const std::uint8_t> bytes) {
    if (failed_)
        return;
    // Drop what was handed out before growing, so the buffer holds at most one partial
    // message plus the bytes of this push.
    if (start_ > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(start_));
        start_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::optional<StreamFramer::Frame> StreamFramer::Next() {
    if (failed_)
        return std::nullopt;
    std::span<const std::uint8_t> rest(buf_.data() + start_, buf_.size() - start_);
    if (rest.size() < kChannelDataHeader)
        return std::nullopt;
    std::size_t len = base::LoadBe16(rest.data() + 2);
    if (rest[0] <= 0x03) { // RFC 7983: STUN starts with 0..3
        // RFC 8489 §5: the message length excludes the header and is a multiple of 4.
        if (len % 4 != 0) {
            failed_ = true;
            return std::nullopt;
        }
        if (rest.size() < kStunHeader + len)
            return std::nullopt;
        start_ += kStunHeader + len;
        return Frame{Kind::stun, rest.first(kStunHeader + len)};
    }
    if (IsChannelData(rest[0])) {
        std::size_t whole = padded4(kChannelDataHeader + len);
        if (rest.size() < whole)
            return std::nullopt;
        start_ += whole;
        return Frame{Kind::channelData, rest.first(kChannelDataHeader + len)};
    }
    failed_ = true;
    return std::nullopt;
}

} // namespace oxa::webrtc::ice
