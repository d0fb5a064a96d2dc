/*
 * Runs literal candidate lines through ParseCandidate and compares the result field by field, then
 * checks the values computed by Priority and Foundation. Accepted lines also pass through
 * FormatCandidate and back, so parser and formatter are held to agree with each other. The inputs
 * sit in tables, and a failing entry prints its line. No sockets or shared state are involved, so
 * the tests can run in any order.
 */
#include "webrtc/ice/candidate.h"

#include <gtest/gtest.h>

namespace oxa::webrtc::ice {
namespace {

TEST(Candidate, ParsesWhatBrowsersSend) {
    struct Case {
        const char *line;
        CandidateType type;
        const char *address;
        std::uint16_t port;
        const char *transport;
        bool mdns;
        const char *raddr; // "" when absent
        const char *ufrag; // "" when absent
    } cases[] = {
        {"candidate:2401 1 udp 2122260223 192.168.1.5 54400 typ host generation 0 ufrag Ab1x "
         "network-id 1 network-cost 10",
         CandidateType::host, "192.168.1.5", 54400, "udp", false, "", "Ab1x"},
        {"a=candidate:1 1 UDP 2122262783 2001:db8::5 9 typ host", CandidateType::host,
         "2001:db8::5", 9, "udp", false, "", ""},
        {"candidate:77 1 udp 2122260223 0b2e5d4c-1f3a-4b6c-9d8e-7f6a5b4c3d2e.local 50001 typ host "
         "generation 0",
         CandidateType::host, "0b2e5d4c-1f3a-4b6c-9d8e-7f6a5b4c3d2e.local", 50001, "udp", true, "",
         ""},
        {"candidate:8 1 udp 1686052607 203.0.113.7 40000 typ srflx raddr 10.0.0.2 rport 5000 "
         "generation 0",
         CandidateType::srflx, "203.0.113.7", 40000, "udp", false, "10.0.0.2", ""},
        {"candidate:9 1 udp 41885439 198.51.100.1 49200 typ relay raddr 0.0.0.0 rport 0 "
         "future-ext value",
         CandidateType::relay, "198.51.100.1", 49200, "udp", false, "0.0.0.0", ""},
        {"candidate:3 1 tcp 1518280447 192.168.1.5 9 typ host tcptype active generation 0\r\n",
         CandidateType::host, "192.168.1.5", 9, "tcp", false, "", ""},
    };
    for (auto &c : cases) {
        auto r = ParseCandidate(c.line);
        // Has to be an ASSERT: the checks below dereference r, which holds a candidate only when
        // parsing succeeded.
        ASSERT_TRUE(r.ok()) << c.line << ": " << r.err().Text();
        EXPECT_EQ(r->type, c.type) << c.line;
        EXPECT_EQ(r->address, c.address) << c.line;
        EXPECT_EQ(r->port, c.port) << c.line;
        // The second entry is written with `UDP` but expects `udp`, so the parser must normalise
        // the case.
        EXPECT_EQ(r->transport, c.transport) << c.line;
        EXPECT_EQ(r->IsMdns(), c.mdns) << c.line;
        EXPECT_EQ(r->relatedAddress.value_or(""), c.raddr) << c.line;
        // With value_or, a missing extension and an empty one both compare equal to "", so the
        // table cannot tell them apart.
        EXPECT_EQ(r->Extension("ufrag").value_or(""), c.ufrag) << c.line;
        // An mDNS candidate carries a `.local` name instead of an IP address, so there is no
        // endpoint until the name is resolved.
        EXPECT_EQ(r->Endpoint().has_value(), !c.mdns) << c.line;
        // What we print reads back the same.
        auto again = ParseCandidate(FormatCandidate(*r));
        ASSERT_TRUE(again.ok());
        // Compares two formatted strings, not the input, because accepted spellings such as the
        // `a=` prefix or a trailing CRLF need not be reproduced.
        EXPECT_EQ(FormatCandidate(*again), FormatCandidate(*r));
    }
}

TEST(Candidate, RefusesMalformedLines) {
    for (const char *line : {
             "",
             "candidate:",
             "candidate:1 1 udp 100 10.0.0.1 5000 typ",
             "candidate:1 1 udp 100 10.0.0.1 5000 type host",
             "candidate:1 1 udp 100 10.0.0.1 70000 typ host",
             "candidate:1 1 udp -5 10.0.0.1 5000 typ host",
             "candidate:1 0 udp 100 10.0.0.1 5000 typ host",
             "candidate:1 1 udp 100 not-an-ip 5000 typ host",
             "candidate:1 1 udp 100 10.0.0.1 5000 typ bogus",
             "sdp:1 1 udp 100 10.0.0.1 5000 typ host",
             // Two lines are not one candidate, however its fields fall.
             "candidate:1 1 udp 100 10.0.0.1 5000 typ host ufrag a\nb ",
             "candidate:1 1 udp 100 10.0.0.1 5000 typ host generation 0\r\na=x y\r\n",
         })
        EXPECT_FALSE(ParseCandidate(line).ok()) << line;
    // Unpadded, this is a well-formed line of 44 characters; the spaces bring it to 2044, which
    // must be refused.
    std::string huge = "candidate:1 1 udp 100 10.0.0.1 5000 typ host" + std::string(2000, ' ');
    EXPECT_FALSE(ParseCandidate(huge).ok());
}

TEST(Candidate, PriorityOrdersTypesAndFoundationsGroup) {
    // RFC 8445 §5.1.2.1 with the recommended type preferences.
    EXPECT_EQ(Priority(CandidateType::host, 65535), 2130706431u);
    // Pits the lowest local preference of one type against the highest of the next, so local
    // preference can never outweigh type.
    EXPECT_GT(Priority(CandidateType::host, 0), Priority(CandidateType::prflx, 65535));
    EXPECT_GT(Priority(CandidateType::prflx, 0), Priority(CandidateType::srflx, 65535));
    EXPECT_GT(Priority(CandidateType::srflx, 0), Priority(CandidateType::relay, 65535));

    auto a = boost::asio::ip::make_address("10.0.0.1");
    auto b = boost::asio::ip::make_address("10.0.0.2");
    EXPECT_EQ(Foundation(CandidateType::host, a), Foundation(CandidateType::host, a));
    EXPECT_NE(Foundation(CandidateType::host, a), Foundation(CandidateType::host, b));
    // Type and address are equal here, so only the server string can make the foundations differ.
    EXPECT_NE(Foundation(CandidateType::srflx, a, "stun:x"),
              Foundation(CandidateType::srflx, a, "stun:y"));
}

} // namespace
} // namespace oxa::webrtc::ice
