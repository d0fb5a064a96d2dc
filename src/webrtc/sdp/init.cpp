/*
 * Turns SDP types and ICE candidates into their signalling forms and back. One table serves both
 * directions of the type conversion, so a name that can be written can also be read. Candidate
 * text gains its prefix on the way out and loses it on the way in.
 */
#include "webrtc/sdp/init.h"

#include <array>
#include <utility>

namespace oxa::webrtc::sdp {

namespace {
constexpr std::array<std::pair<SdpType, std::string_view>, 4> kSdpTypes{{
    {SdpType::offer, "offer"},
    {SdpType::pranswer, "pranswer"},
    {SdpType::answer, "answer"},
    {SdpType::rollback, "rollback"},
}};
constexpr std::string_view kCandidatePrefix = "candidate:";
} // namespace

std::string_view SdpTypeText(SdpType t) {
    for (const auto &[type, text] : kSdpTypes)
        if (type == t)
            return text;
    // unset has no row in the table, so it is written as an empty string.
    return "";
}

ICECandidateInit CandidateToJSON(std::string_view attributeValue) {
    ICECandidateInit c;
    c.candidate = std::string(kCandidatePrefix) + std::string(attributeValue);
    c.sdpMid = "";
    c.sdpMLineIndex = 0;
    return c;
}

std::string_view CandidateAttribute(const ICECandidateInit &c) {
    std::string_view v = c.candidate;
    // The order matters: "a=candidate:1 1 udp" loses "a=" first, since the prefix test looks at
    // the very start.
    if (v.starts_with("a="))
        v.remove_prefix(2);
    if (v.starts_with(kCandidatePrefix))
        v.remove_prefix(kCandidatePrefix.size());
    return v;
}

} // namespace oxa::webrtc::sdp

namespace oxa::base::json {

Error Codec<webrtc::sdp::SdpType>::Read(const Node &n, webrtc::sdp::SdpType &t, const Where &at) {
    // Null is not an error and leaves t as the caller had it.
    if (n.IsNull())
        return {};
    if (n.kind() != Node::Kind::String)
        return at.Mismatch(n, TypeName());
    const std::string s = n.AsString();
    for (const auto &[type, text] : webrtc::sdp::kSdpTypes) {
        if (s == text) {
            t = type;
            return {};
        }
    }
    return Errorf("json: unknown RTCSdpType \"{}\" in field {}", s,
                  at.path.empty() ? "type" : at.path);
}

} // namespace oxa::base::json
