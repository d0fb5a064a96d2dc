#pragma once
// One negotiation attempt: a peer connection with the "oxa-vpn" data channel, from its
// creation until the channel opens (success) or the connection fails, closes, or the
// channel closes (the attempt's error). The client offers, the server answers; both share
// the wiring of callbacks, the status changes and the log lines.
#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "webrtc/api.h"
#include "whip/session.h"

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace oxa::whip {

inline constexpr std::string_view kDataChannelLabel = "oxa-vpn";

// What an attempt needs of the live configuration.
class PeerConnectionSource {
  public:
    virtual ~PeerConnectionSource() = default;
    virtual std::vector<config::ICEServer> GetICEs(const config::Peer *p) const = 0;
    virtual base::Result<std::shared_ptr<webrtc::PeerConnection>>
    NewPeerConnection(const webrtc::Configuration &c) = 0;
};

// The ICE servers as the stack takes them, and the transport policy from the peer's tags
// (relay only unless "direct"; no peer, or no tags, allows all).
webrtc::Configuration PeerConnectionConfiguration(const std::vector<config::ICEServer> &servers,
                                                  const config::Peer *peer);
// The data channel every connection carries: unordered, never retransmitted, in-band.
webrtc::DataChannelInit DataChannelParameters();

// One exchange's side of the attempts.
struct Negotiation {
    std::shared_ptr<SessionState> session;
    base::Logger log; // the session logger
    PeerConnectionSource *source = nullptr;
    // The WebSocket's context: waits on the signalling queues end with it.
    base::Context exchange;
    base::Chan<webrtc::sdp::ICECandidateInit> localCandidates;  // to the candidate writer
    base::Chan<webrtc::sdp::ICECandidateInit> remoteCandidates; // from the reader
};

// The client's attempt: creates the channel, sends the offer to `offers`, waits for an
// item of `answers` (ErrSignlerClosed once the reader has ended).
base::Error OfferAttempt(const Negotiation &n,
                         base::Chan<webrtc::sdp::SessionDescriptionInit> offers,
                         base::Chan<webrtc::sdp::SessionDescriptionInit> answers);
// The server's attempt for one received offer: the answer goes to `answers` before it is
// set locally; channels with another label are closed.
base::Error AnswerAttempt(const Negotiation &n, const webrtc::sdp::SessionDescriptionInit &offer,
                          base::Chan<webrtc::sdp::SessionDescriptionInit> answers);

} // namespace oxa::whip
