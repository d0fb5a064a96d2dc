/*
 * Packs frame headers into their 12 wire bytes and back, and cuts received bytes into header and
 * payload events. The parser remembers its place between calls: first how much of a header it has
 * collected, then how many payload bytes are outstanding. Payload is not copied, so an event's
 * span points into the caller's chunk and is valid only as long as that chunk is.
 */
#include "yamux/frame.h"

#include "base/bytes.h"

#include <algorithm>

namespace oxa::yamux {

HeaderBytes Encode(const Header &h) {
    HeaderBytes b;
    b[0] = std::byte(h.version);
    b[1] = std::byte(h.type);
    base::StoreBe16(&b[2], h.flags);
    base::StoreBe32(&b[4], h.streamID);
    base::StoreBe32(&b[8], h.length);
    return b;
}

Header Decode(std::span<const std::byte, kHeaderSize> b) {
    Header h;
    h.version = std::uint8_t(b[0]);
    h.type = FrameType(b[1]);
    h.flags = base::LoadBe16(&b[2]);
    h.streamID = base::LoadBe32(&b[4]);
    h.length = base::LoadBe32(&b[8]);
    return h;
}

base::Error Validate(const Header &h) {
    if (h.version != kProtoVersion)
        return base::Errorf("invalid protocol version: {}", h.version);
    if (std::uint8_t(h.type) > std::uint8_t(FrameType::goAway))
        return base::Errorf("invalid msg type: {}", std::uint8_t(h.type));
    return {};
}

std::optional<FrameParser::Event> FrameParser::Next(std::span<const std::byte> &in,
                                                    base::Error &err) {
    if (err_) {
        err = err_;
        return std::nullopt;
    }
    if (payloadLeft_ > 0) {
        if (in.empty())
            return std::nullopt;
        std::size_t n = std::min<std::size_t>(payloadLeft_, in.size());
        // A 100-byte payload that arrives as 60 and then 40 bytes gives two events, with last
        // false and then true.
        Event ev{cur_, in.first(n), false, true};
        in = in.subspan(n);
        payloadLeft_ -= std::uint32_t(n);
        ev.last = payloadLeft_ == 0;
        return ev;
    }
    std::size_t n = std::min(kHeaderSize - have_, in.size());
    std::copy_n(in.begin(), n, buf_.begin() + have_);
    have_ += n;
    in = in.subspan(n);
    if (have_ < kHeaderSize)
        return std::nullopt;
    have_ = 0;
    cur_ = Decode(buf_);
    if (auto e = Validate(cur_)) {
        err_ = e;
        err = e;
        return std::nullopt;
    }
    // In the other types length is a plain number: a ping with length 5 must not swallow the five
    // bytes after it.
    if (cur_.type == FrameType::data)
        payloadLeft_ = cur_.length;
    return Event{cur_, {}, payloadLeft_ == 0, false};
}

} // namespace oxa::yamux
