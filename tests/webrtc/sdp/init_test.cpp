/*
 * Checks the JSON forms of ICE candidates and session descriptions in both directions. The
 * decoding tables read each text into a fresh object, compare success with the expected flag, and
 * compare the value only when decoding should succeed. Candidate text is also tried with and
 * without its prefixes, which must not change the attribute that comes out.
 */
#include "webrtc/sdp/init.h"

#include <gtest/gtest.h>

using namespace oxa::webrtc::sdp;
namespace json = oxa::base::json;

TEST(Init, LocalCandidateForm) {
    // Encoding adds the candidate: prefix and CandidateAttribute takes it off again, so the text
    // makes a full round trip. The mid is an empty string and the index 0, while the username
    // fragment is written as null.
    auto c = CandidateToJSON("1 1 udp 2130706431 192.0.2.1 50000 typ host");
    EXPECT_EQ(json::Encode(c),
              R"({"candidate":"candidate:1 1 udp 2130706431 192.0.2.1 50000 )"
              R"(typ host","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");
    EXPECT_EQ(CandidateAttribute(c), "1 1 udp 2130706431 192.0.2.1 50000 typ host");
}

TEST(Init, CandidateAttributeOfReceivedForms) {
    struct Case {
        const char *candidate, *attribute;
    } cases[] = {
        {"candidate:1 1 udp 1 h 1 typ host", "1 1 udp 1 h 1 typ host"},
        {"a=candidate:1 1 udp 1 h 1 typ host", "1 1 udp 1 h 1 typ host"},
        {"1 1 udp 1 h 1 typ host", "1 1 udp 1 h 1 typ host"},
        {"", ""}, // end of candidates
    };
    for (const Case &c : cases)
        EXPECT_EQ(CandidateAttribute(ICECandidateInit{c.candidate, {}, {}, {}}), c.attribute);
}

// Keys match in any letter case and unknown keys are skipped, even with an array as value. Null
// and a missing key both leave an optional field empty. Index 70000, above the 16-bit limit of
// 65535, is refused.
TEST(Init, ReadsCandidatesByHouseRules) {
    struct Case {
        const char *json;
        bool ok;
        ICECandidateInit want;
    } cases[] = {
        {R"({"candidate":"candidate:x","sdpMid":"0","sdpMLineIndex":1,"usernameFragment":"uf"})",
         true,
         {"candidate:x", "0", 1, "uf"}},
        {R"({"CANDIDATE":"candidate:x","SdpMid":"0","sdpmlineindex":1,"extra":[1,2]})",
         true,
         {"candidate:x", "0", 1, std::nullopt}},
        {R"({"candidate":"candidate:x","sdpMid":null,"sdpMLineIndex":null})",
         true,
         {"candidate:x", std::nullopt, std::nullopt, std::nullopt}},
        {R"({"candidate":"candidate:x","sdpMLineIndex":70000})", false, {}},
        {R"({"candidate":5})", false, {}},
        {R"("candidate:x")", false, {}},
    };
    for (const Case &c : cases) {
        ICECandidateInit got;
        auto err = json::Decode(c.json, got);
        EXPECT_EQ(!err, c.ok) << c.json << ": " << err.Text();
        if (c.ok) {
            EXPECT_EQ(got, c.want) << c.json;
        }
    }
}

// A missing or null type reads as unset and a null sdp as empty text, but a type that is present
// must be a known string.
TEST(Init, ReadsDescriptionsByHouseRules) {
    struct Case {
        const char *json;
        bool ok;
        SessionDescriptionInit want;
    } cases[] = {
        {R"({"type":"answer","sdp":"v=0"})", true, {SdpType::answer, "v=0"}},
        {R"({"TYPE":"offer","Sdp":"v=0","x":1})", true, {SdpType::offer, "v=0"}},
        {R"({"sdp":"v=0"})", true, {SdpType::unset, "v=0"}},
        {R"({"type":null,"sdp":null})", true, {SdpType::unset, ""}},
        {R"({"type":"Offer","sdp":"v=0"})", false, {}}, // enumeration values are exact
        {R"({"type":"bogus"})", false, {}},
        {R"({"type":1})", false, {}},
    };
    for (const Case &c : cases) {
        SessionDescriptionInit got;
        auto err = json::Decode(c.json, got);
        EXPECT_EQ(!err, c.ok) << c.json << ": " << err.Text();
        if (c.ok) {
            EXPECT_EQ(got, c.want) << c.json;
        }
    }
    // The expected text is a raw string, so its \r\n are the escapes JSON writes, not real line
    // ends.
    EXPECT_EQ(json::Encode(SessionDescriptionInit{SdpType::pranswer, "v=0\r\n"}),
              R"({"type":"pranswer","sdp":"v=0\r\n"})");
}
