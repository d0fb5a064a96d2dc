// The association reads the peer's packets before usrsctp does (for user data, and for
// answers to its path MTU probes) and its own packets after usrsctp writes them (for the
// peer's tag). These walks never read out of bounds; they look at chunks only, never at
// the common header's ports or checksum; taking a probe answer out of a packet leaves the
// user data in it as it was; and a probe we build, answered, reads back as that probe.
#include "base/bytes.h"
#include "webrtc/sctp/crc32c.h"
#include "webrtc/sctp/packet.h"
#include "webrtc/sctp/probe_packet.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using namespace oxa::webrtc::sctp;
using oxa::base::LoadBe16;
using oxa::base::LoadBe32;
using oxa::base::LoadBe64;

namespace {

// Builds a probe from the first bytes of the input, answers it as a peer would (the same
// chunk as a HEARTBEAT ACK, the PAD chunk left in) and reads the answer.
void probeRoundTrip(std::span<const std::uint8_t> in) {
    if (in.size() < 18)
        return;
    ProbeHeader h{LoadBe16(in, 0), LoadBe16(in, 2), LoadBe32(in, 4)};
    std::uint64_t nonce = LoadBe64(in, 8);
    std::size_t size = kMinProbeSize + 4 * (std::size_t(LoadBe16(in, 16)) % 400);
    auto probe = BuildProbe(h, nonce, size);
    if (probe.size() != size || !ChecksumValid(probe) || CarriesData(probe) ||
        FindProbeAck(probe) ||
        PeerTag(probe) != (h.verificationTag ? std::optional(h.verificationTag) : std::nullopt))
        std::abort();
    auto answer = probe;
    answer[kCommonHeaderSize] = 5; // HEARTBEAT ACK, RFC 4960 §3.3.6
    SealPacket(answer);
    auto ack = FindProbeAck(answer);
    if (!ack || ack->nonce != nonce || ack->size != size || ack->chunkOffset != kCommonHeaderSize)
        std::abort();
    auto rest = WithoutChunk(answer, ack->chunkOffset, ack->chunkLength);
    if (rest.size() != size - ack->chunkLength || !ChecksumValid(rest) || FindProbeAck(rest))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    bool carries = CarriesData(in);
    auto tag = PeerTag(in);
    if (tag && (*tag == 0 || size < kCommonHeaderSize + 4 || *tag != LoadBe32(data + 4)))
        std::abort();

    // The same chunks under another common header.
    if (size >= kCommonHeaderSize) {
        std::vector<std::uint8_t> other(in.begin(), in.end());
        for (std::size_t i = 0; i < kCommonHeaderSize; i++)
            if (i < 4 || i >= 8)
                other[i] ^= 0xA5;
        if (CarriesData(other) != carries || PeerTag(other) != tag)
            std::abort();
    }

    if (auto ack = FindProbeAck(in)) {
        auto rest = WithoutChunk(in, ack->chunkOffset, ack->chunkLength);
        if (!rest.empty() && CarriesData(rest) != carries)
            std::abort();
    }
    probeRoundTrip(in);
    return 0;
}
