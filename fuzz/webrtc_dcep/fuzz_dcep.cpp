// The DCEP decoder on arbitrary input: it must never read out of bounds, and what it
// accepts must encode back to the same bytes (the format has one encoding per message).
#include "webrtc/sctp/dcep.h"

#include <cstdint>
#include <cstdlib>
#include <span>

using namespace oxa::webrtc::sctp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    auto msg = dcep::Decode(in);
    if (!msg)
        return 0;
    auto again = std::holds_alternative<dcep::Ack>(*msg) ? dcep::EncodeAck()
                                                         : dcep::Encode(std::get<dcep::Open>(*msg));
    if (again.size() != size || !std::equal(again.begin(), again.end(), data))
        std::abort();
    return 0;
}
