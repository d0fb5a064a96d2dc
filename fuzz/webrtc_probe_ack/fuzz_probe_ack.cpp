// Every SCTP packet a peer sends is searched for an answer to our path MTU probes before
// usrsctp sees it: the search must never read out of bounds, an answer it finds must lie
// inside the packet, and the packet left without it must be a sealed, shorter packet.
#include "webrtc/sctp/probe_packet.h"

#include <cstdint>
#include <cstdlib>
#include <span>

using namespace oxa::webrtc::sctp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    auto ack = FindProbeAck(in);
    if (!ack)
        return 0;
    if (!ChecksumValid(in) || ack->chunkOffset < kCommonHeaderSize ||
        ack->chunkLength > size - ack->chunkOffset)
        std::abort();
    auto rest = WithoutChunk(in, ack->chunkOffset, ack->chunkLength);
    if (!rest.empty() && (rest.size() != size - ack->chunkLength || !ChecksumValid(rest)))
        std::abort();
    return 0;
}
