/*
 * Converts signalling messages to and from their wire form. Descriptions and candidates travel in
 * a JSON envelope read in two passes, first the type, then the data as that type calls for. The
 * handshake reply is binary: a header with a flag in its first byte, then the response.
 */
#include "whip/payload.h"

#include <algorithm>

namespace oxa::whip {

namespace {
template <class T> Payload envelope(const PaylodType &type, const T &data) {
    return Payload{type, base::json::RawValue{base::json::Encode(data)}};
}
} // namespace

Payload PayloadOffer(const webrtc::sdp::SessionDescriptionInit &d) {
    return envelope(PaylodTypeOffer, d);
}
Payload PayloadAnswer(const webrtc::sdp::SessionDescriptionInit &d) {
    return envelope(PaylodTypeAnswer, d);
}
Payload PayloadCandidate(const webrtc::sdp::ICECandidateInit &c) {
    return envelope(PaylodTypeCandidate, c);
}

// A type that is neither descriptionType nor a candidate is no error: an offer read where
// PaylodTypeAnswer is expected returns an Inbound of the default kind.
base::Result<Inbound> ReadPayload(std::string_view text, std::string_view descriptionType) {
    Payload p;
    if (base::Error e = base::json::Decode(text, p))
        return e;
    Inbound in;
    if (p.Type == descriptionType) {
        // An absent "Data" leaves nothing to decode, which is an error like any other.
        if (base::Error e = base::json::Decode(p.Data.text, in.description))
            return e;
        in.kind = Inbound::Kind::description;
    } else if (p.Type == PaylodTypeCandidate) {
        if (base::Error e = base::json::Decode(p.Data.text, in.candidate))
            return e;
        in.kind = Inbound::Kind::candidate;
    }
    return in;
}

std::vector<std::uint8_t> EncodeReply(bool noWebSocket, std::span<const std::uint8_t> response) {
    std::vector<std::uint8_t> out(kReplyHeaderSize + response.size(), 0);
    if (noWebSocket)
        out[0] = kNoWebSocketFlag;
    std::copy(response.begin(), response.end(), out.begin() + kReplyHeaderSize);
    return out;
}

base::Result<Reply> DecodeReply(std::span<const std::uint8_t> message) {
    if (message.size() < kReplyHeaderSize)
        return base::Errorf("reply too short: {} bytes", message.size());
    // A message of just the header gives an empty response, and other bits of the first byte are
    // ignored. The response is a view into message, which must outlive it.
    return Reply{(message[0] & kNoWebSocketFlag) != 0, message.subspan(kReplyHeaderSize)};
}

} // namespace oxa::whip
