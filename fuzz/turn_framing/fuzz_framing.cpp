// A TURN server over TCP or TLS sends one byte stream, which the framer cuts into STUN and
// ChannelData messages. However the stream arrives in pieces, the framer cuts it the same
// way; the messages it hands out are the stream's own bytes, back to back with only
// ChannelData padding between them; it holds less than one message once drained; and
// every ChannelData message (and any datagram) that parses encodes back to its own bytes.
#include "base/bytes.h"
#include "webrtc/ice/turn_framing.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using namespace oxa::webrtc::ice;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Cut {
    std::vector<std::pair<StreamFramer::Kind, Bytes>> frames;
    bool failed = false;
    std::size_t pending = 0;
};

Cut cutStream(std::span<const std::uint8_t> stream, std::size_t piece) {
    Cut c;
    StreamFramer f;
    for (std::size_t off = 0; off < stream.size(); off += piece) {
        f.Push(stream.subspan(off, std::min(piece, stream.size() - off)));
        while (auto fr = f.Next())
            c.frames.emplace_back(fr->kind, Bytes(fr->bytes.begin(), fr->bytes.end()));
        // Drained: less than one whole message of either shape is held.
        if (!f.Failed() && f.Pending() >= kStunHeader + 0x10000)
            std::abort();
    }
    c.failed = f.Failed();
    c.pending = f.Pending();
    return c;
}

std::size_t padded4(std::size_t n) {
    return (n + 3) & ~std::size_t(3);
}

bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// A ChannelData message that parses is its header and payload, then at most its padding.
void checkChannelData(std::span<const std::uint8_t> msg) {
    auto cd = ParseChannelData(msg);
    if (!cd)
        return;
    if (cd->channel < kMinChannel || cd->channel > kMaxChannel)
        std::abort();
    auto bare = EncodeChannelData(cd->channel, cd->payload, false);
    auto padded = EncodeChannelData(cd->channel, cd->payload, true);
    if (!equal(bare, msg.first(std::min(bare.size(), msg.size()))) || msg.size() > padded.size())
        std::abort();
    auto again = ParseChannelData(padded);
    if (!again || again->channel != cd->channel || !equal(again->payload, cd->payload))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::size_t piece = std::size_t(data[0] % 32) + 1;
    std::span<const std::uint8_t> stream(data + 1, size - 1);

    checkChannelData(stream);
    Cut whole = cutStream(stream, stream.size() + 1);
    Cut pieces = cutStream(stream, piece);
    // A failed framer takes no more bytes, so what it holds then depends on the pieces.
    if (whole.frames != pieces.frames || whole.failed != pieces.failed ||
        (!whole.failed && whole.pending != pieces.pending))
        std::abort();

    std::size_t off = 0;
    for (auto &[kind, bytes] : whole.frames) {
        if (bytes.size() > stream.size() - off || !equal(bytes, stream.subspan(off, bytes.size())))
            std::abort();
        if (kind == StreamFramer::Kind::stun) {
            std::size_t len = oxa::base::LoadBe16(bytes, 2);
            if (bytes[0] > 3 || bytes.size() != kStunHeader + len || len % 4 != 0)
                std::abort();
            off += bytes.size();
        } else {
            auto cd = ParseChannelData(bytes);
            if (!cd || kChannelDataHeader + cd->payload.size() != bytes.size())
                std::abort();
            checkChannelData(bytes);
            off += padded4(bytes.size());
        }
    }
    if (off > stream.size() || (!whole.failed && off + whole.pending != stream.size()))
        std::abort();
    return 0;
}
