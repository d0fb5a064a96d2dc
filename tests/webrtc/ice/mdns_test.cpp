/*
 * Checks the DNS wire format in both directions: the bytes of an outgoing query, and the addresses
 * taken out of a response. Messages are built by appending to one byte vector, first the header,
 * then a name and a record for each answer. The malformed ones are mostly small departures from a
 * well-formed message, and must give an empty result.
 */
#include "webrtc/ice/mdns.h"

#include <gtest/gtest.h>

namespace oxa::webrtc::ice::mdns {
namespace {

using boost::asio::ip::make_address;

// A response header (QR and AA set) with `an` answers and no questions.
std::vector<std::uint8_t> header(std::uint8_t an) {
    return {0, 0, 0x84, 0, 0, 0, 0, an, 0, 0, 0, 0};
}

// Writes each label behind its length byte and ends with a zero: "abc.local" becomes 3 abc 5 local
// 0.
void name(std::vector<std::uint8_t> &m, const std::string &dotted) {
    std::size_t s = 0;
    while (s < dotted.size()) {
        auto d = dotted.find('.', s);
        if (d == std::string::npos)
            d = dotted.size();
        m.push_back(std::uint8_t(d - s));
        m.insert(m.end(), dotted.begin() + s, dotted.begin() + d);
        // Steps over the dot. After the last label this lands beyond the end, which stops the
        // loop.
        s = d + 1;
    }
    m.push_back(0);
}

void record(std::vector<std::uint8_t> &m, std::uint16_t type, std::vector<std::uint8_t> rdata) {
    // type, class IN with the cache-flush bit, TTL 0x12345 (wider than 16 bits), rdata
    m.insert(m.end(), {std::uint8_t(type >> 8), std::uint8_t(type), 0x80, 1, 0, 0x01, 0x23, 0x45, 0,
                       std::uint8_t(rdata.size())});
    m.insert(m.end(), rdata.begin(), rdata.end());
}

TEST(Mdns, QueryAsksForBothFamilies) {
    auto q = Query("abc.local");
    // The 2 is the question count; the loop adds one question for type 1 (A) and one for type 28
    // (AAAA).
    std::vector<std::uint8_t> want = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0};
    for (std::uint8_t type : {1, 28}) {
        name(want, "abc.local");
        want.insert(want.end(), {0, type, 0, 1});
    }
    EXPECT_EQ(q, want);
}

TEST(Mdns, ParsesAnswersWithCompressionAndRefusesLoops) {
    const std::string n = "0b2e5d4c-1f3a-4b6c-9d8e-7f6a5b4c3d2e.local";
    auto m = header(2);
    name(m, n);
    record(m, 1, {10, 214, 0, 1});
    m.insert(m.end(), {0xC0, 12}); // pointer to the first name
    std::vector<std::uint8_t> v6(16, 0);
    v6[0] = 0xfd;
    v6[15] = 1;
    record(m, 28, v6);
    auto answers = ParseResponse(m);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].name, n);
    EXPECT_EQ(answers[0].address, make_address("10.214.0.1"));
    EXPECT_EQ(answers[1].name, n);
    EXPECT_EQ(answers[1].address, make_address("fd00::1"));
    EXPECT_EQ(answers[1].ttl, 0x12345u);

    struct Case {
        const char *what;
        std::vector<std::uint8_t> msg;
    } bad[] = {
        {"pointer loop",
         [] {
             auto b = header(1);
             // The name sits at offset 12, right behind the header, and points to offset 12, so
             // following it never reaches a label.
             b.insert(b.end(), {0xC0, 12});
             record(b, 1, {1, 2, 3, 4});
             return b;
         }()},
        {"rdata past the end",
         [&] {
             auto b = header(1);
             name(b, n);
             record(b, 1, {1, 2, 3, 4});
             // The record still announces 4 bytes of rdata, but only 2 are left.
             b.resize(b.size() - 2);
             return b;
         }()},
        {"a query, not a response",
         [&] {
             auto b = m;
             // Clears the byte that held 0x84, and the QR bit with it; the answers themselves stay
             // valid.
             b[2] = 0;
             return b;
         }()},
        {"A record of the wrong size",
         [&] {
             auto b = header(1);
             name(b, n);
             // The length field agrees with the 3 bytes present, so only the address size is
             // wrong.
             record(b, 1, {1, 2, 3});
             return b;
         }()},
    };
    for (auto &c : bad)
        EXPECT_TRUE(ParseResponse(c.msg).empty()) << c.what;
}

} // namespace
} // namespace oxa::webrtc::ice::mdns
