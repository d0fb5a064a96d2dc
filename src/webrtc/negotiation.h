#pragma once
// Offer/answer for one data-channel session (RFC 8829 in its data-only subset): the
// description we write from our ICE credentials and certificate, and the checks a remote
// description must pass before the transports are built from it. No I/O.
#include "base/error.h"
#include "webrtc/api.h"
#include "webrtc/dtls/certificate.h"
#include "webrtc/sdp/sdp.h"

#include <optional>
#include <string>

namespace oxa::webrtc {

// Where the offer/answer exchange stands (RTCSignalingState, without pranswer).
enum class SignalingState { stable, haveLocalOffer, haveRemoteOffer };

struct LocalParams {
    std::string ufrag, pwd;
    dtls::Fingerprint fingerprint;
    std::uint64_t sessionID = 0;
};

// Our offer (setup actpass) or our answer to `offer` (its mid, a role complementing it).
sdp::Description MakeOffer(const LocalParams &p);
sdp::Description MakeAnswer(const LocalParams &p, const sdp::Description &offer);

// What the transports need once both descriptions are known.
struct Negotiated {
    bool dtlsClient = false;
    dtls::Fingerprint remoteFingerprint;
    std::string remoteUfrag, remotePwd;
    std::uint16_t remoteSctpPort = sdp::kSCTPPort;
    std::size_t remoteMaxMessageSize = sdp::kDefaultMaxMessageSize;
};

// Parses a remote description of the given type and checks it against the exchange so far
// (an answer against our offer); the description read, or why it is refused.
base::Result<sdp::Description> ReadRemote(const SessionDescription &d, SignalingState state,
                                          const std::optional<sdp::Description> &localOffer);
// Both descriptions of a finished exchange: roles, the fingerprint to check, ICE secrets.
base::Result<Negotiated> Conclude(const sdp::Description &local, const sdp::Description &remote);

} // namespace oxa::webrtc
