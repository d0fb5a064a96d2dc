/*
 * Pins the text envelopes and the binary reply header by example. Encoded output is compared with
 * exact strings or bytes, so a change of key order or spacing fails as well. Decoding runs through
 * tables that separate input that is read, input that is ignored without an error and input that
 * is refused. Nothing is shared between the tests, and the reply bytes that one test encodes are
 * decoded again in its table.
 */
#include "whip/payload.h"

#include <gtest/gtest.h>

using namespace oxa::whip;
using oxa::webrtc::sdp::SdpType;
using Kind = Inbound::Kind;

TEST(Payload, Envelopes) {
    // The argument holds a real CR and LF, while the expected raw string holds backslash escapes,
    // so this also checks JSON escaping.
    EXPECT_EQ(oxa::base::json::Encode(PayloadOffer({SdpType::offer, "v=0\r\n"})),
              R"({"Type":"offer","Data":{"type":"offer","sdp":"v=0\r\n"}})");
    EXPECT_EQ(oxa::base::json::Encode(PayloadAnswer({SdpType::answer, "v=0"})),
              R"({"Type":"answer","Data":{"type":"answer","sdp":"v=0"}})");
    // The input has no "candidate:" prefix and the output does. An absent usernameFragment is
    // written as null, not left out.
    EXPECT_EQ(oxa::base::json::Encode(
                  PayloadCandidate(oxa::webrtc::sdp::CandidateToJSON("1 1 udp 1 h 9 typ host"))),
              R"({"Type":"candidate","Data":{"candidate":"candidate:1 1 udp 1 h 9 typ host",)"
              R"("sdpMid":"","sdpMLineIndex":0,"usernameFragment":null}})");
}

// Key names match in any case, but the envelope's Type value must match exactly: "ANSWER" is
// ignored, not refused. A type meant for the other side is ignored before its Data is looked at,
// whereas Data of the wrong shape under an accepted type is an error.
TEST(Payload, ReadingRules) {
    struct Case {
        const char *side; // the description type the side accepts
        const char *text;
        bool ok;
        Kind kind;
    } cases[] = {
        {"answer", R"({"Type":"answer","Data":{"type":"answer","sdp":"v=0"}})", true,
         Kind::description},
        {"answer", R"({"type":"answer","data":{"type":"answer","sdp":"v=0"}})", true,
         Kind::description},
        {"answer", R"({"TYPE":"answer","DATA":{"TYPE":"answer","SDP":"v=0"},"x":1})", true,
         Kind::description},
        {"answer", R"({"Type":"ANSWER","Data":{"type":"answer","sdp":"v=0"}})", true,
         Kind::ignored},
        {"offer", R"({"Type":"Offer","Data":{"type":"offer","sdp":"v=0"}})", true, Kind::ignored},
        {"offer", R"({"Type":"answer","Data":5})", true, Kind::ignored}, // not read at all
        {"answer", R"({"Type":"offer","Data":{"type":"offer","sdp":"v=0"}})", true, Kind::ignored},
        {"offer", R"({"Type":"candidate","Data":{"candidate":"candidate:x","sdpMid":"0"}})", true,
         Kind::candidate},
        {"offer", R"({"Type":"offer","Data":null})", true, Kind::description},
        {"offer", "null", true, Kind::ignored},
        {"offer", R"({"Type":"candidate","Data":"candidate:x"})", false, Kind::ignored},
        {"offer", R"({"Type":"candidate","Data":[1]})", false, Kind::ignored},
        {"offer", R"({"Type":"candidate"})", false, Kind::ignored}, // no Data to decode
        {"offer", R"({"Type":"offer","Data":{"type":"Offer"}})", false, Kind::ignored},
        {"offer", R"({"Type":"offer",)", false, Kind::ignored},
        {"offer", R"([])", false, Kind::ignored},
        {"offer", R"({"Type":7})", false, Kind::ignored},
    };
    for (const Case &c : cases) {
        auto in = ReadPayload(c.text, c.side);
        EXPECT_EQ(in.ok(), c.ok) << c.text;
        // A refused row has no value to inspect, so its kind column is only a filler.
        if (in.ok()) {
            EXPECT_EQ(in->kind, c.kind) << c.text;
        }
    }
    auto in = ReadPayload(R"({"type":"answer","data":{"type":"answer","sdp":"v=0"}})", "answer");
    EXPECT_EQ(in->description, (oxa::webrtc::sdp::SessionDescriptionInit{SdpType::answer, "v=0"}));
    in = ReadPayload(R"({"Type":"candidate","Data":{"candidate":"candidate:x","sdpMid":"0"}})",
                     "offer");
    EXPECT_EQ(in->candidate.candidate, "candidate:x");
    EXPECT_EQ(in->candidate.sdpMid, "0");
    // A missing index stays empty instead of becoming 0, so a reader can tell the two apart.
    EXPECT_FALSE(in->candidate.sdpMLineIndex.has_value());
}

TEST(Payload, ReplyHeader) {
    // Five bytes of response behind a four-byte header make the nine bytes expected below.
    const std::uint8_t response[] = {2, 0, 0, 0, 0xAA};
    auto plain = EncodeReply(false, response);
    auto flagged = EncodeReply(true, response);
    EXPECT_EQ(plain, (std::vector<std::uint8_t>{0, 0, 0, 0, 2, 0, 0, 0, 0xAA}));
    EXPECT_EQ(flagged[0], 0x80);
    struct Case {
        std::vector<std::uint8_t> msg;
        bool ok, noWebSocket;
        // The message length less the four header bytes: four bytes give an empty but valid
        // response, five give 1, and three are refused.
        std::size_t responseSize;
    } cases[] = {
        {plain, true, false, 5},
        {flagged, true, true, 5},
        {{0x7F, 0xFF, 0xFF, 0xFF}, true, false, 0}, // only bit 7 of byte 0 counts
        {{0xFF, 0, 0, 0, 9}, true, true, 1},
        {{0x80, 0, 0}, false, false, 0},
        {{}, false, false, 0},
    };
    for (const Case &c : cases) {
        auto r = DecodeReply(c.msg);
        ASSERT_EQ(r.ok(), c.ok) << c.msg.size();
        if (r.ok()) {
            EXPECT_EQ(r->noWebSocket, c.noWebSocket);
            EXPECT_EQ(r->response.size(), c.responseSize);
        }
    }
}
