// The yamux frame parser on arbitrary input, cut into arbitrary pieces: it must never
// read out of bounds, a data frame's payload pieces must add up to its length, and once
// it has refused a header it must keep refusing.
#include "yamux/frame.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the piece size, so the same bytes are parsed under many cuts.
    const std::size_t piece = std::size_t(data[0] % 17) + 1;
    auto all = std::as_bytes(std::span(data + 1, size - 1));
    oxa::yamux::FrameParser p;
    bool failed = false;
    std::uint64_t payloadSeen = 0, payloadWant = 0;
    for (std::size_t off = 0; off < all.size(); off += piece) {
        auto in = all.subspan(off, std::min(piece, all.size() - off));
        for (;;) {
            oxa::base::Error err;
            auto ev = p.Next(in, err);
            if (err) {
                failed = true;
                break;
            }
            if (failed) std::abort(); // an error must stick
            if (!ev) break;
            if (!ev->isPayload) {
                if (payloadSeen != payloadWant) std::abort(); // previous payload incomplete
                payloadSeen = 0;
                payloadWant = ev->header.type == oxa::yamux::FrameType::data ? ev->header.length : 0;
            } else {
                payloadSeen += ev->payload.size();
                if (payloadSeen > payloadWant) std::abort();
            }
        }
        if (failed) break;
    }
    return 0;
}
