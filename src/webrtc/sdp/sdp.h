#pragma once
// Session descriptions of a data-channel-only session (RFC 8866 syntax, RFC 8841 SCTP over
// DTLS, RFC 8839 ICE attributes, RFC 8842 DTLS roles): what we emit, and a tolerant reader
// of what browsers and older stacks send. Candidate lines stay text; the ICE layer reads
// them.
#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::webrtc::sdp {

// RFC 8841 §6: a remote that states no limit accepts 64 KiB.
constexpr std::uint64_t kDefaultMaxMessageSize = 65536;
// What we announce: usrsctp's default send space, the largest message it takes at once.
constexpr std::uint64_t kLocalMaxMessageSize = 262144;
// RFC 8841 §5: the SCTP port both ends bind.
constexpr std::uint16_t kSCTPPort = 5000;
// Descriptions arrive in WebSocket messages of at most 32 KiB; twice that is slack.
constexpr std::size_t kMaxDescriptionSize = 65536;
// A description carries a handful of candidates per interface and server; more is abuse.
constexpr std::size_t kMaxCandidates = 256;

// RFC 8842 §5: actpass lets the answerer choose; active is the DTLS client.
enum class Setup { actpass, active, passive };

struct Fingerprint {
    std::string algorithm;            // lower case: "sha-256"
    std::vector<std::uint8_t> digest; // the certificate's hash
    bool operator==(const Fingerprint &) const = default;
};

// One session with one data section. Session-level ICE and DTLS attributes are folded into
// it when read.
struct Description {
    std::uint64_t sessionID = 0;
    std::uint64_t sessionVersion = 2;
    std::string iceUfrag;
    std::string icePwd;
    bool iceTrickle = false;
    bool iceLite = false;
    std::vector<Fingerprint> fingerprints;
    std::optional<Setup> setup; // absent on the wire when unset
    std::string mid;
    std::size_t mLineIndex = 0; // index of the data section among the m= lines
    std::uint16_t sctpPort = kSCTPPort;
    std::uint64_t maxMessageSize = kDefaultMaxMessageSize; // 0: no limit (RFC 8841 §6)
    // The pre-RFC form "DTLS/SCTP <port>" with a=sctpmap, still sent by older stacks;
    // an answer to such an offer is written in the same form.
    bool legacySctpmap = false;
    std::vector<std::string> candidates; // a=candidate values, without "candidate:"
    bool endOfCandidates = false;
    bool operator==(const Description &) const = default;
};

// The description as CRLF-terminated SDP text.
std::string Write(const Description &d);
// Reads SDP with CRLF or LF line ends. Unknown attributes and non-data sections are
// skipped; a missing or malformed required line is an error.
base::Result<Description> Parse(std::string_view text);

// The setup value our answer takes for an offer's (RFC 8842 §5.3: the answerer prefers
// active, so that it can start the handshake at once).
Setup AnswerSetup(Setup offer);
// Checks a remote answer against our offer: a definite role that complements the offer's,
// the same mid.
base::Error CheckAnswer(const Description &offer, const Description &answer);
// True when this side is the DTLS client, from the setup values of its own and the
// remote description once negotiation is complete.
bool IsDTLSClient(Setup local, Setup remote);

// A digest as the fingerprint attribute writes it: upper-case hex pairs joined by colons.
std::string FingerprintText(const Fingerprint &f);
base::Result<Fingerprint> ParseFingerprint(std::string_view value);

} // namespace oxa::webrtc::sdp
