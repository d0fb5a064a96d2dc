#include "yamux/frame.h"

#include <algorithm>

namespace oxa::yamux {

namespace {

void put16(std::byte *p, std::uint16_t v) {
    p[0] = std::byte(v >> 8);
    p[1] = std::byte(v);
}
void put32(std::byte *p, std::uint32_t v) {
    p[0] = std::byte(v >> 24);
    p[1] = std::byte(v >> 16);
    p[2] = std::byte(v >> 8);
    p[3] = std::byte(v);
}
std::uint16_t get16(const std::byte *p) {
    return std::uint16_t((unsigned(p[0]) << 8) | unsigned(p[1]));
}
std::uint32_t get32(const std::byte *p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}

} // namespace

HeaderBytes Encode(const Header &h) {
    HeaderBytes b;
    b[0] = std::byte(h.version);
    b[1] = std::byte(h.type);
    put16(&b[2], h.flags);
    put32(&b[4], h.streamID);
    put32(&b[8], h.length);
    return b;
}

Header Decode(std::span<const std::byte, kHeaderSize> b) {
    Header h;
    h.version = std::uint8_t(b[0]);
    h.type = FrameType(b[1]);
    h.flags = get16(&b[2]);
    h.streamID = get32(&b[4]);
    h.length = get32(&b[8]);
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
    if (cur_.type == FrameType::data)
        payloadLeft_ = cur_.length;
    return Event{cur_, {}, payloadLeft_ == 0, false};
}

} // namespace oxa::yamux
