/*
 * Builds the SDP for our side of a data-channel session, checks the peer's, and boils the pair
 * down to what the transports need. MakeOffer and MakeAnswer both start from Base, then differ in
 * DTLS role and in what the answer copies from the offer. ReadRemote has to accept a remote
 * description before Conclude pairs it with the local one, since Conclude does not look for
 * missing credentials or fingerprints again. Nothing here holds state: the caller passes in the
 * signaling state and the stored offer.
 */
#include "webrtc/negotiation.h"

#include "webrtc/sctp/association.h"

#include <algorithm>

namespace oxa::webrtc {

namespace {
sdp::Description Base(const LocalParams &p) {
    sdp::Description d;
    d.sessionID = p.sessionID;
    d.iceUfrag = p.ufrag;
    d.icePwd = p.pwd;
    d.iceTrickle = true;
    d.fingerprints.push_back({"sha-256", p.fingerprint.digest});
    d.mid = "0";
    d.maxMessageSize = sdp::kLocalMaxMessageSize;
    return d;
}
} // namespace

sdp::Description MakeOffer(const LocalParams &p) {
    auto d = Base(p);
    d.setup = sdp::Setup::actpass;
    return d;
}

// An offer without a setup attribute counts as actpass. The mid copied from the offer replaces the
// "0" set by Base.
sdp::Description MakeAnswer(const LocalParams &p, const sdp::Description &offer) {
    auto d = Base(p);
    d.setup = sdp::AnswerSetup(offer.setup.value_or(sdp::Setup::actpass));
    d.mid = offer.mid;
    d.mLineIndex = offer.mLineIndex;
    d.sctpPort = offer.sctpPort;
    d.legacySctpmap = offer.legacySctpmap;
    return d;
}

base::Result<sdp::Description> ReadRemote(const SessionDescription &d, SignalingState state,
                                          const std::optional<sdp::Description> &localOffer) {
    if (d.type != SdpType::offer && d.type != SdpType::answer)
        return base::Errorf("remote description of type \"{}\" is not supported",
                            sdp::SdpTypeText(d.type));
    if (d.type == SdpType::offer && state != SignalingState::stable)
        return base::Error::New("remote offer while an exchange is in progress");
    if (d.type == SdpType::answer && (state != SignalingState::haveLocalOffer || !localOffer))
        return base::Error::New("remote answer without a local offer");
    auto r = sdp::Parse(d.sdp);
    if (!r)
        return base::Wrapf(r.err(), "remote description. {}", r.err().Text());
    if (r->iceUfrag.empty() || r->icePwd.empty())
        return base::Error::New("remote description has no ICE credentials");
    // Conclude takes the first sha-256 entry and reports no error when there is none, so the
    // peer's fingerprint would stay empty without this test.
    if (std::none_of(r->fingerprints.begin(), r->fingerprints.end(),
                     [](auto &f) { return f.algorithm == "sha-256"; }))
        return base::Error::New("remote description has no sha-256 fingerprint");
    if (d.type == SdpType::answer) {
        if (auto err = sdp::CheckAnswer(*localOffer, *r))
            return err;
    }
    return std::move(r).value();
}

base::Result<Negotiated> Conclude(const sdp::Description &local, const sdp::Description &remote) {
    Negotiated n;
    auto ls = local.setup.value_or(sdp::Setup::actpass);
    // RFC 4145 §4: an answer without a setup attribute is active.
    auto rs =
        remote.setup.value_or(ls == sdp::Setup::actpass ? sdp::Setup::active : sdp::Setup::actpass);
    // Reached, for instance, when we offered actpass and the peer answered actpass. Had its answer
    // carried no setup, rs would be active and the exchange would go on.
    if (ls == sdp::Setup::actpass && rs == sdp::Setup::actpass)
        return base::Error::New("neither description takes a DTLS role");
    n.dtlsClient = sdp::IsDTLSClient(ls, rs);
    for (auto &f : remote.fingerprints)
        if (f.algorithm == "sha-256") {
            n.remoteFingerprint = {f.algorithm, f.digest};
            break;
        }
    n.remoteUfrag = remote.iceUfrag;
    n.remotePwd = remote.icePwd;
    n.remoteSctpPort = remote.sctpPort;
    // Zero means the peer sets no limit, so our own cap applies; otherwise the smaller of the two
    // wins.
    n.remoteMaxMessageSize =
        remote.maxMessageSize == 0
            ? sctp::kMaxMessageSize
            : std::min<std::size_t>(remote.maxMessageSize, sctp::kMaxMessageSize);
    return n;
}

} // namespace oxa::webrtc
