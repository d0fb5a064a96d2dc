#pragma once
// The signalling envelope, its reading rules, and the reply header that precedes the
// WireGuard handshake response.
#include "base/error.h"
#include "base/json.h"
#include "webrtc/sdp/init.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::whip {

using PaylodType = std::string;
inline const PaylodType PaylodTypeOffer = "offer";
inline const PaylodType PaylodTypeAnswer = "answer";
inline const PaylodType PaylodTypeCandidate = "candidate";

struct Payload {
    PaylodType Type;
    base::json::RawValue Data;
    OXA_JSON_FIELDS(Payload, Type, Data)
};

Payload PayloadOffer(const webrtc::sdp::SessionDescriptionInit &d);
Payload PayloadAnswer(const webrtc::sdp::SessionDescriptionInit &d);
Payload PayloadCandidate(const webrtc::sdp::ICECandidateInit &c);

// What one text message means to a side that accepts `descriptionType` ("offer" on the
// server, "answer" on the client) and candidates.
struct Inbound {
    enum class Kind { ignored, description, candidate };
    Kind kind = Kind::ignored;
    webrtc::sdp::SessionDescriptionInit description;
    webrtc::sdp::ICECandidateInit candidate;
};
// "Type" is compared exactly; members are matched in any case. A text that is not an
// envelope, or a "Data" that does not decode for an accepted type, is an error.
base::Result<Inbound> ReadPayload(std::string_view text, std::string_view descriptionType);

// The reply header: byte 0 bit 7 is the no-WebSocket flag; bytes 1-3 are zero.
constexpr std::size_t kReplyHeaderSize = 4;
constexpr std::uint8_t kNoWebSocketFlag = 0x80;

std::vector<std::uint8_t> EncodeReply(bool noWebSocket, std::span<const std::uint8_t> response);
struct Reply {
    bool noWebSocket = false;
    std::span<const std::uint8_t> response; // within the message given to DecodeReply
};
// Reads only bit 7 of byte 0; a message shorter than the header is an error.
base::Result<Reply> DecodeReply(std::span<const std::uint8_t> message);

} // namespace oxa::whip
