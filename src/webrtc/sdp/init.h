#pragma once
// The W3C JSON forms that carry descriptions and candidates through signalling:
// RTCSessionDescriptionInit and RTCIceCandidateInit (WebRTC 1.0 §4.8.1, §4.8.2). Read with
// the house JSON rules: member names in any case, unknown members ignored, null or absent
// leaving an optional member unset.
#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oxa::webrtc::sdp {

// RTCSdpType. unset is what a description without a "type" member holds; it is never a
// valid type to apply.
enum class SdpType { unset, offer, pranswer, answer, rollback };
std::string_view SdpTypeText(SdpType t);

struct SessionDescriptionInit {
    SdpType type = SdpType::unset;
    std::string sdp;
    bool operator==(const SessionDescriptionInit &) const = default;
    OXA_JSON_FIELDS(SessionDescriptionInit, type, sdp)
};

struct ICECandidateInit {
    std::string candidate; // "candidate:" + the attribute value; empty: end of candidates
    std::optional<std::string> sdpMid;
    std::optional<std::uint16_t> sdpMLineIndex;
    std::optional<std::string> usernameFragment;
    bool operator==(const ICECandidateInit &) const = default;
    OXA_JSON_FIELDS(ICECandidateInit, candidate, sdpMid, sdpMLineIndex, usernameFragment)
};

// A local candidate's JSON form: sdpMid "" with sdpMLineIndex 0 (every peer we meet
// accepts the pair for a single bundled section), usernameFragment null.
ICECandidateInit CandidateToJSON(std::string_view attributeValue);
// The attribute value of a received candidate: "candidate:" (and an "a=" before it, which
// some senders keep) taken off. Empty for an end-of-candidates notice.
std::string_view CandidateAttribute(const ICECandidateInit &c);

} // namespace oxa::webrtc::sdp

// RTCSdpType is an enumeration: only its four names are read, case included.
template <> struct oxa::base::json::Codec<oxa::webrtc::sdp::SdpType> {
    static std::string TypeName() { return "RTCSdpType"; }
    static void Write(Writer &w, oxa::webrtc::sdp::SdpType t) {
        w.String(oxa::webrtc::sdp::SdpTypeText(t));
    }
    static Error Read(const Node &n, oxa::webrtc::sdp::SdpType &t, const Where &at);
};
