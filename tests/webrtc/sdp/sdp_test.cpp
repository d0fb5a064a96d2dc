/*
 * Checks writing and parsing of the session descriptions that set up a data channel, and the rules
 * by which an answer fits an offer. A sample built in code is compared with exact text and sent
 * through Write and back through Parse, while two fixed offers cover what other stacks send. Apart
 * from the empty text, the refusal cases are the browser offer with a defect put in. The role
 * checks settle which end acts as DTLS client.
 */
#include "webrtc/sdp/sdp.h"

#include <gtest/gtest.h>

#include <string>

using namespace oxa::webrtc::sdp;
// gtest's fixture has a member named Setup.
using Role = oxa::webrtc::sdp::Setup;

namespace {

const std::string kFP = "sha-256 "
                        "9B:1C:2F:7E:3D:4A:5B:6C:7D:8E:9F:A0:B1:C2:D3:E4:"
                        "F5:06:17:28:39:4A:5B:6C:7D:8E:9F:A0:B1:C2:D3:E4";

// The shared starting point; tests copy it and change single fields. The ufrag and password have 4
// and 22 characters, the shortest ICE allows, and between them use the + and / of its character
// set.
Description ours() {
    Description d;
    d.sessionID = 4215775240449105457;
    d.iceUfrag = "Ab3/";
    d.icePwd = "0123456789abcdefghij+/";
    d.iceTrickle = true;
    d.fingerprints.push_back(*ParseFingerprint(kFP));
    d.setup = Role::actpass;
    d.mid = "0";
    d.maxMessageSize = kLocalMaxMessageSize;
    return d;
}

// A browser's offer: session-level group, candidates before the ICE attributes, a media
// section of another kind first, extra attributes we do not know.
const char *kBrowserOffer = "v=0\r\n"
                            "o=- 77 2 IN IP4 127.0.0.1\r\n"
                            "s=-\r\n"
                            "t=0 0\r\n"
                            "a=group:BUNDLE 1 data\r\n"
                            "a=extmap-allow-mixed\r\n"
                            "a=msid-semantic: WMS\r\n"
                            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                            "a=ice-ufrag:audi\r\n"
                            "a=mid:1\r\n"
                            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                            "c=IN IP4 0.0.0.0\r\n"
                            "a=candidate:842163049 1 udp 1677729535 192.0.2.3 45664 typ srflx "
                            "raddr 10.0.1.1 rport 8998 generation 0\r\n"
                            "a=ice-ufrag:Xy12\r\n"
                            "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
                            "a=ice-options:trickle renomination\r\n"
                            "a=fingerprint:SHA-256 9b:1c:2f:7e:3d:4a:5b:6c:7d:8e:9f:a0:b1:c2:d3:e4:"
                            "f5:06:17:28:39:4a:5b:6c:7d:8e:9f:a0:b1:c2:d3:e4\r\n"
                            "a=setup:actpass\r\n"
                            "a=mid:data\r\n"
                            "a=sctp-port:5000\r\n"
                            "a=max-message-size:262144\r\n"
                            "a=x-unknown:whatever\r\n"
                            "a=end-of-candidates\r\n";

// An older stack: LF endings, the sctpmap form, session-level ICE and DTLS attributes, no
// max-message-size.
const char *kLegacyOffer = "v=0\n"
                           "o=mozilla...THIS_IS_SDPARTA 1 0 IN IP4 0.0.0.0\n"
                           "s=-\n"
                           "t=0 0\n"
                           "a=ice-ufrag:lega\n"
                           "a=ice-pwd:0123456789012345678901\n"
                           "a=fingerprint:sha-256 9B:1C:2F:7E:3D:4A:5B:6C:7D:8E:9F:A0:B1:C2:D3:E4:"
                           "F5:06:17:28:39:4A:5B:6C:7D:8E:9F:A0:B1:C2:D3:E4\n"
                           "a=setup:actpass\n"
                           "m=application 9 DTLS/SCTP 5001\n"
                           "c=IN IP4 0.0.0.0\n"
                           "a=sctpmap:5001 webrtc-datachannel 256\n"
                           "a=mid:sdparta_0\n";

} // namespace

TEST(SDP, WritesTheDataChannelSession) {
    // The comparison is byte for byte, so line order and CRLF endings count. The 262144 comes from
    // kLocalMaxMessageSize, the port 5000 from a field ours() leaves at its default.
    EXPECT_EQ(Write(ours()),
              "v=0\r\n"
              "o=- 4215775240449105457 2 IN IP4 127.0.0.1\r\n"
              "s=-\r\n"
              "t=0 0\r\n"
              "a=group:BUNDLE 0\r\n"
              "a=msid-semantic: WMS\r\n"
              "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
              "c=IN IP4 0.0.0.0\r\n"
              "a=ice-ufrag:Ab3/\r\n"
              "a=ice-pwd:0123456789abcdefghij+/\r\n"
              "a=ice-options:trickle\r\n"
              "a=fingerprint:sha-256 9B:1C:2F:7E:3D:4A:5B:6C:7D:8E:9F:A0:B1:C2:D3:E4:F5:06:17:"
              "28:39:4A:5B:6C:7D:8E:9F:A0:B1:C2:D3:E4\r\n"
              "a=setup:actpass\r\n"
              "a=mid:0\r\n"
              "a=sctp-port:5000\r\n"
              "a=max-message-size:262144\r\n");
}

TEST(SDP, ReadsWhatItWrites) {
    Description d = ours();
    d.candidates = {"1 1 udp 2130706431 192.0.2.1 50000 typ host"};
    d.endOfCandidates = true;
    // The second description takes the sctpmap path. Its port differs from the default 5000, so a
    // parser that fell back to the default instead of reading the line would fail the comparison.
    Description legacy = ours();
    legacy.legacySctpmap = true;
    legacy.sctpPort = 5001;
    legacy.setup = Role::passive;
    for (const Description &want : {d, legacy}) {
        auto got = Parse(Write(want));
        ASSERT_TRUE(got.ok()) << got.err().Text();
        EXPECT_EQ(*got, want);
    }
}

TEST(SDP, ReadsABrowserOffer) {
    auto d = Parse(kBrowserOffer);
    ASSERT_TRUE(d.ok()) << d.err().Text();
    EXPECT_EQ(d->sessionID, 77u);
    // Counts from zero over all media sections, so the data section after the audio one has index
    // 1. The mid is a separate text label.
    EXPECT_EQ(d->mLineIndex, 1u);
    EXPECT_EQ(d->mid, "data");
    EXPECT_EQ(d->iceUfrag, "Xy12"); // not the audio section's
    EXPECT_EQ(d->icePwd, "abcdefghijklmnopqrstuvwx");
    EXPECT_TRUE(d->iceTrickle);
    ASSERT_EQ(d->fingerprints.size(), 1u);
    // The offer spells the hash name in capitals and the digits in lower case, kFP the reverse;
    // equality shows that letter case does not count.
    EXPECT_EQ(d->fingerprints[0], *ParseFingerprint(kFP));
    EXPECT_EQ(d->setup, Role::actpass);
    EXPECT_EQ(d->sctpPort, 5000);
    EXPECT_EQ(d->maxMessageSize, 262144u);
    ASSERT_EQ(d->candidates.size(), 1u);
    EXPECT_EQ(d->candidates[0], "842163049 1 udp 1677729535 192.0.2.3 45664 typ srflx raddr "
                                "10.0.1.1 rport 8998 generation 0");
    EXPECT_TRUE(d->endOfCandidates);
    EXPECT_FALSE(d->legacySctpmap);
}

TEST(SDP, ReadsTheLegacyFormWithLFEndings) {
    auto d = Parse(kLegacyOffer);
    ASSERT_TRUE(d.ok()) << d.err().Text();
    EXPECT_TRUE(d->legacySctpmap);
    EXPECT_EQ(d->sctpPort, 5001);
    EXPECT_EQ(d->mid, "sdparta_0");
    // The ufrag, fingerprint and setup stand before the first media line and apply to the data
    // section, which has none of its own.
    EXPECT_EQ(d->iceUfrag, "lega");
    EXPECT_EQ(d->fingerprints.size(), 1u);
    EXPECT_EQ(d->setup, Role::actpass);
    // The text names no size, so the default applies, not the local limit that ours() announces.
    EXPECT_EQ(d->maxMessageSize, kDefaultMaxMessageSize);
}

TEST(SDP, RefusesMalformedDescriptions) {
    const std::string good = kBrowserOffer;
    // Swaps the first match of a piece of the good offer. The check names a piece that is not in
    // the offer before replace throws on the npos position.
    auto replace = [&](const std::string &from, const std::string &to) {
        std::string s = good;
        auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    std::string manyCandidates = good;
    // The bound is inclusive, so this adds kMaxCandidates + 1 lines to the one already there and
    // passes the limit by two.
    for (std::size_t i = 0; i <= kMaxCandidates; ++i)
        manyCandidates += "a=candidate:1 1 udp 1 192.0.2.1 1 typ host\r\n";
    // Some edits sit just past a limit: Xy1 has three characters against a minimum of four, and
    // cutting the last pair leaves 31 of the 32 a SHA-256 fingerprint needs. A port of 0 on the
    // media line is how SDP marks a rejected section.
    struct Case {
        const char *name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no version first", replace("v=0\r\n", "")},
        {"version 1", replace("v=0", "v=1")},
        {"line without =", replace("s=-", "s-")},
        {"short origin", replace("o=- 77 2 IN IP4 127.0.0.1", "o=- 77")},
        {"no data section", replace("m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                                    "m=video 9 UDP/TLS/RTP/SAVPF 96")},
        {"rejected data section", replace("m=application 9 ", "m=application 0 ")},
        {"short ufrag", replace("a=ice-ufrag:Xy12", "a=ice-ufrag:Xy1")},
        {"ufrag outside ice-chars", replace("a=ice-ufrag:Xy12", "a=ice-ufrag:Xy-12")},
        {"no pwd", replace("a=ice-pwd:abcdefghijklmnopqrstuvwx\r\n", "")},
        {"short pwd", replace("a=ice-pwd:abcdefghijklmnopqrstuvwx", "a=ice-pwd:abc")},
        {"no fingerprint", replace("a=fingerprint:", "a=x-fingerprint:")},
        {"fingerprint without colons", replace("9b:1c:", "9b1c:")},
        {"fingerprint of the wrong length", replace("d3:e4\r\n", "d3\r\n")},
        {"fingerprint with bad digits", replace("9b:1c", "9g:1c")},
        {"setup holdconn", replace("a=setup:actpass", "a=setup:holdconn")},
        {"sctp-port out of range", replace("a=sctp-port:5000", "a=sctp-port:70000")},
        {"max-message-size not a number",
         replace("a=max-message-size:262144", "a=max-message-size:x")},
        {"too large", good + std::string(kMaxDescriptionSize, 'a')},
        {"too many candidates", manyCandidates},
    };
    for (const Case &c : cases)
        EXPECT_FALSE(Parse(c.text).ok()) << c.name;
}

// An answer must take a definite role opposite to the offered one, or either role when the offer
// is actpass. An absent role, read as active, therefore fits a passive offer too.
TEST(SDP, AnswerRules) {
    Description offer = ours();
    struct Case {
        std::optional<Role> offer, answer;
        std::string mid;
        bool ok;
    } cases[] = {
        {Role::actpass, Role::active, "0", true},
        {Role::actpass, Role::passive, "0", true},
        {Role::actpass, std::nullopt, "0", true}, // absent means active
        {Role::actpass, Role::actpass, "0", false},
        {Role::active, Role::passive, "0", true},
        {Role::active, Role::active, "0", false},
        {Role::passive, Role::passive, "0", false},
        {Role::passive, std::nullopt, "0", true},
        {Role::actpass, Role::active, "1", false}, // mid must match
    };
    for (const Case &c : cases) {
        Description o = offer, a = offer;
        o.setup = c.offer;
        a.setup = c.answer;
        a.mid = c.mid;
        // CheckAnswer returns an error, so a fitting answer is the false value. The value_or
        // defaults only fill the failure message; the check itself sees the absent role.
        EXPECT_EQ(!CheckAnswer(o, a), c.ok) << int(c.offer.value_or(Role::actpass)) << " "
                                            << int(c.answer.value_or(Role::active)) << " " << c.mid;
    }
}

TEST(SDP, Roles) {
    // With a free choice the answerer takes active; otherwise it takes the role opposite to the
    // offer.
    EXPECT_EQ(AnswerSetup(Role::actpass), Role::active);
    EXPECT_EQ(AnswerSetup(Role::active), Role::passive);
    EXPECT_EQ(AnswerSetup(Role::passive), Role::active);
    // Offerer (actpass) against each answer, and the answerer's own view.
    EXPECT_TRUE(IsDTLSClient(Role::actpass, Role::passive));
    // The first argument is the caller's own role, the second the peer's. This line and the next
    // are one session seen from both ends: offerer false, answerer true, so exactly one side
    // starts the handshake.
    EXPECT_FALSE(IsDTLSClient(Role::actpass, Role::active));
    EXPECT_TRUE(IsDTLSClient(Role::active, Role::actpass));
    EXPECT_FALSE(IsDTLSClient(Role::passive, Role::actpass));
}
