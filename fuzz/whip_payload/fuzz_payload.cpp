// Every text message on the signalling WebSocket is an envelope from the peer, read by
// the client (which takes answers) and by the server (which takes offers). Reading never
// crashes; what either side takes, sent back as the envelope we would write, reads the
// same; and a candidate's attribute text survives the JSON form we give our own.
#include "whip/payload.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace oxa;

namespace {

void roundTrip(const whip::Inbound &in, std::string_view accepts) {
    using Kind = whip::Inbound::Kind;
    if (in.kind == Kind::ignored)
        return;
    whip::Payload p;
    if (in.kind == Kind::candidate) {
        p = whip::PayloadCandidate(in.candidate);
    } else {
        // A description without a type is never sent: it has no text to write.
        if (in.description.type == webrtc::sdp::SdpType::unset)
            return;
        p = accepts == "offer" ? whip::PayloadOffer(in.description)
                               : whip::PayloadAnswer(in.description);
    }
    auto again = whip::ReadPayload(base::json::Encode(p), accepts);
    if (!again.ok() || again->kind != in.kind)
        std::abort();
    if (in.kind == Kind::candidate ? !(again->candidate == in.candidate)
                                   : !(again->description == in.description))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    for (std::string_view accepts : {"offer", "answer"}) {
        auto in = whip::ReadPayload(text, accepts);
        if (!in.ok())
            continue;
        roundTrip(*in, accepts);
        if (in->kind == whip::Inbound::Kind::candidate) {
            auto attr = webrtc::sdp::CandidateAttribute(in->candidate);
            if (webrtc::sdp::CandidateAttribute(webrtc::sdp::CandidateToJSON(attr)) != attr)
                std::abort();
        }
    }
    return 0;
}
