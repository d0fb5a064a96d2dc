/*
 * Holds the STUN codec to published byte vectors, then to its own output and to damaged copies of
 * it. Decode checks structure and fingerprint without a key, while CheckIntegrity is a separate
 * step that needs the raw bytes, the decoded message and the key. For that reason the tests keep
 * the raw datagram next to the decoded message. A message can decode well and still fail
 * integrity.
 */
#include "webrtc/ice/stun.h"

#include <gtest/gtest.h>

#include <sstream>

namespace oxa::webrtc::ice::stun {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// Reads whitespace-separated hex pairs, so the vectors below can be wrapped over several lines. A
// token that is not hex makes stoul throw.
std::vector<std::uint8_t> hex(const std::string &s) {
    std::istringstream in(s);
    std::vector<std::uint8_t> out;
    std::string byte;
    while (in >> byte)
        out.push_back(std::uint8_t(std::stoul(byte, nullptr, 16)));
    return out;
}

// RFC 5769 test vectors.
const std::string kPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// The first 20 bytes are the header: type, length, cookie and a 12-byte transaction id. The length
// 0x58 counts only what follows the header, so 88 + 20 gives a datagram of 108 bytes.
const auto kRequest = hex(R"(00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
    80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74
    00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36
    00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20
    00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2
    80 28 00 04 e5 7a 3b cf)");
// Port and address are stored XORed with the cookie 2112a442: a147 ^ 2112 = 8055, which is 32853,
// and e112a643 ^ 2112a442 = c0000201, which is 192.0.2.1.
const auto kResponseV4 = hex(R"(01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
    80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
    00 20 00 08 00 01 a1 47 e1 12 a6 43
    00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7
    80 28 00 04 c0 7d 4c 96)");
// For IPv6 the XOR mask is the cookie followed by the transaction id, so decoding this address
// depends on the header's id as well.
const auto kResponseV6 = hex(R"(01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
    80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
    00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9
    00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41
    80 28 00 04 c8 fb 0b 4c)");
// Ends with MESSAGE-INTEGRITY and has no FINGERPRINT, unlike the vectors above.
const auto kLongTerm = hex(R"(00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e
    00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00
    00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41
    00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00
    00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66)");

TEST(Stun, Rfc5769Request) {
    auto m = Decode(kRequest);
    ASSERT_TRUE(m.ok()) << m.err().Text();
    EXPECT_TRUE(m->Is(method::kBinding, Class::request));
    // The attribute is 9 bytes long and padded with three 0x20 bytes to a multiple of 4. The
    // padding must not show up in the string.
    EXPECT_EQ(m->GetString(attr::kUsername), "evtj:h6vY");
    EXPECT_EQ(m->GetU32(attr::kPriority), 0x6e0001ffu);
    EXPECT_EQ(m->GetU64(attr::kIceControlled), 0x932ff9b151263b36ull);
    EXPECT_TRUE(m->unknownRequired.empty());
    EXPECT_TRUE(CheckIntegrity(kRequest, *m, ShortTermKey(kPassword)));
    // Differs from kPassword in the last character only.
    EXPECT_FALSE(CheckIntegrity(kRequest, *m, ShortTermKey("VOkJxbRl1RmTxUk/WvJxBu")));
}

TEST(Stun, Rfc5769Responses) {
    struct Case {
        const std::vector<std::uint8_t> &raw;
        udp::endpoint mapped;
    } cases[] = {
        {kResponseV4, {make_address("192.0.2.1"), 32853}},
        {kResponseV6, {make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853}},
    };
    for (auto &c : cases) {
        auto m = Decode(c.raw);
        ASSERT_TRUE(m.ok()) << m.err().Text();
        EXPECT_TRUE(m->Is(method::kBinding, Class::success));
        EXPECT_EQ(m->GetXorAddress(attr::kXorMappedAddress), c.mapped);
        EXPECT_TRUE(CheckIntegrity(c.raw, *m, ShortTermKey(kPassword)));
        // Our encoding of the same address is the vector's attribute value.
        Message again(method::kBinding, Class::success, m->transaction);
        // The message is built with the vector's transaction id, without which the IPv6 value
        // would come out different.
        again.AddXorAddress(attr::kXorMappedAddress, c.mapped);
        EXPECT_EQ(again.attributes[0].value, m->Find(attr::kXorMappedAddress)->value);
    }
}

TEST(Stun, Rfc5769LongTermReencodesExactly) {
    auto m = Decode(kLongTerm);
    ASSERT_TRUE(m.ok()) << m.err().Text();
    // The key is derived from username, realm and password together. The escaped bytes are the
    // same 18 UTF-8 bytes that USERNAME carries in the vector.
    auto key =
        LongTermKey("\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9",
                    "example.org", "TheMatrIX");
    EXPECT_TRUE(CheckIntegrity(kLongTerm, *m, key));
    Message again(method::kBinding, Class::request, m->transaction);
    // The order is that of the vector: USERNAME, NONCE, REALM. The comparison below is byte for
    // byte and the integrity value covers these bytes, so another order would fail.
    for (auto t : {attr::kUsername, attr::kNonce, attr::kRealm})
        again.Add(t, m->Find(t)->value);
    // The last argument turns the FINGERPRINT off, to match the vector.
    EXPECT_EQ(Encode(again, key, false), kLongTerm);
}

TEST(Stun, RoundTripKeepsTypeBitsAndAttributes) {
    auto key = ShortTermKey("a-password-of-22-chars");
    // The class bits sit in between the method bits in the type field. 0xFFF sets all 12 method
    // bits, so a bit that lands in the wrong place changes the method or the class.
    for (auto [meth, cls] : {std::pair{method::kAllocate, Class::error},
                             {method::kData, Class::indication},
                             {method::kChannelBind, Class::success},
                             {std::uint16_t(0xFFF), Class::request}}) {
        Message m(meth, cls, NewTransactionId());
        m.AddErrorCode(code::kStaleNonce, "Stale Nonce")
            .AddXorAddress(attr::kXorPeerAddress, {make_address("::ffff:10.1.2.3"), 9})
            .AddString(attr::kData, "abcde");
        auto raw = Encode(m, key);
        ASSERT_TRUE(LooksLikeStun(raw));
        auto d = Decode(raw);
        ASSERT_TRUE(d.ok()) << d.err().Text();
        EXPECT_EQ(d->method, meth);
        EXPECT_EQ(d->cls, cls);
        EXPECT_EQ(d->transaction, m.transaction);
        EXPECT_EQ(d->GetErrorCode()->code, 438);
        EXPECT_EQ(d->GetErrorCode()->reason, "Stale Nonce");
        // IPv4-mapped addresses travel as IPv4.
        EXPECT_EQ(d->GetXorAddress(attr::kXorPeerAddress),
                  udp::endpoint(make_address("10.1.2.3"), 9));
        EXPECT_EQ(d->GetString(attr::kData), "abcde");
        EXPECT_TRUE(CheckIntegrity(raw, *d, key));
    }
}

TEST(Stun, BadInputIsRefused) {
    // One well-formed request with integrity and fingerprint, from which all the cases but the
    // empty one are cut or altered.
    auto good = Encode(Message(method::kBinding, Class::request, NewTransactionId())
                           .AddString(attr::kUsername, "abcd:efgh"),
                       ShortTermKey("pw"));
    // Changes a copy, so each case has a single defect and good stays intact for the check at the
    // end.
    auto mutate = [&](auto f) {
        auto b = good;
        f(b);
        return b;
    };
    // Offsets used by the rows: the header takes bytes 0 to 19, with the length in 2 and 3 and the
    // cookie in 4 to 7. The first attribute has its type in 20 and 21 and its length in 22 and 23,
    // so b[23] = 0xF0 claims 240 bytes of value.
    struct Case {
        const char *name;
        std::vector<std::uint8_t> raw;
    } cases[] = {
        {"empty", {}},
        {"truncated header", {good.begin(), good.begin() + 19}},
        {"truncated body", {good.begin(), good.end() - 4}},
        {"top bits set", mutate([](auto &b) { b[0] |= 0x80; })},
        {"bad cookie", mutate([](auto &b) { b[5] ^= 1; })},
        {"length beyond datagram", mutate([](auto &b) { b[3] += 4; })},
        {"attribute overruns message", mutate([](auto &b) { b[23] = 0xF0; })},
        {"wrong fingerprint", mutate([](auto &b) { b.back() ^= 1; })},
        {"fingerprint not last", mutate([](auto &b) {
             // Eight zero bytes read as two empty attributes of type 0. The header length grows by
             // the same 8, so the message is consistent except that something follows the
             // FINGERPRINT.
             for (int i = 0; i < 8; i++)
                 b.push_back(0);
             b[3] += 8;
         })},
    };
    for (auto &c : cases)
        EXPECT_FALSE(Decode(c.raw).ok()) << c.name;

    // A flipped bit inside USERNAME with a recomputed FINGERPRINT passes the decode and
    // fails MESSAGE-INTEGRITY.
    Message forged(method::kBinding, Class::request, NewTransactionId());
    forged.AddString(attr::kUsername, "abcd:efgi");
    auto signedRaw = Encode(forged, ShortTermKey("pw"));
    // FINGERPRINT needs no key, so decoding succeeds whichever password signed the message; only
    // the integrity check below notices the different one.
    auto d = Decode(signedRaw);
    ASSERT_TRUE(d.ok());
    EXPECT_FALSE(CheckIntegrity(signedRaw, *d, ShortTermKey("px")));
    EXPECT_FALSE(CheckIntegrity(good, *Decode(good), ShortTermKey("px")));
}

TEST(Stun, ReportsUnknownRequiredAndBoundsAttributeCount) {
    Message m(method::kBinding, Class::request, NewTransactionId());
    m.AddFlag(0x7777).AddFlag(0xC057); // unknown required, unknown optional
    auto d = Decode(Encode(m));
    ASSERT_TRUE(d.ok());
    // Types below 0x8000 must be understood by the receiver, those from 0x8000 up may be skipped.
    // Hence 0x7777 is reported and 0xC057 is not.
    EXPECT_EQ(d->unknownRequired, std::vector<std::uint16_t>{0x7777});

    Message many(method::kBinding, Class::request, NewTransactionId());
    // The <= adds one attribute more than the limit.
    for (std::size_t i = 0; i <= kMaxAttributes; i++)
        many.AddFlag(attr::kSoftware);
    // No key and no fingerprint, so the flags are the only attributes and the count is exactly
    // kMaxAttributes + 1.
    EXPECT_FALSE(Decode(Encode(many, {}, false)).ok());
}

TEST(Stun, AttributesAfterIntegrityAreIgnored) {
    auto raw = Encode(
        Message(method::kBinding, Class::request, NewTransactionId()).AddU32(attr::kPriority, 7),
        ShortTermKey("pw"), false);
    // An attacker appends USE-CANDIDATE behind the signature.
    raw.insert(raw.end(), {0x00, 0x25, 0x00, 0x00});
    // Counts the 4 added bytes into the message, so that Decode meets the attribute instead of
    // refusing a length mismatch.
    raw[3] += 4;
    auto d = Decode(raw);
    ASSERT_TRUE(d.ok());
    EXPECT_FALSE(d->Has(attr::kUseCandidate));
    // The added bytes do not disturb the check, because integrity covers only what comes before
    // it.
    EXPECT_TRUE(CheckIntegrity(raw, *d, ShortTermKey("pw")));
}

} // namespace
} // namespace oxa::webrtc::ice::stun
