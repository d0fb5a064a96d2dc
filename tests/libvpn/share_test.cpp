#include "libvpn/share.h"

#include "base/b64.h"
#include "base/json.h"

#include <gtest/gtest.h>
#include <sodium.h>

using namespace oxa;
using namespace oxa::libvpn;

namespace {
struct Node {
    std::string priv, pub;
};
Node newNode() {
    std::array<std::uint8_t, 32> sk, pk;
    randombytes_buf(sk.data(), sk.size());
    crypto_scalarmult_base(pk.data(), sk.data());
    return {base::EncodeBase64(sk), base::EncodeBase64(pk)};
}
config::Peer samplePeer(const std::string &pub) {
    config::Peer p;
    p.Name = "office";
    p.Pubkey = pub;
    p.Allow = {{"10.0.0.1/32"}};
    p.WHIP = {{"wss://a.test/whip"}};
    return p;
}
} // namespace

TEST(Share, MadeOnOneNodeReadOnAnother) {
    ASSERT_GE(sodium_init(), 0);
    Node a = newNode(), b = newNode(), c = newNode();
    config::Peer p = samplePeer(a.pub);
    auto code1 = shareEncode(a.priv, b.pub, p);
    auto code2 = shareEncode(a.priv, b.pub, p);
    ASSERT_TRUE(code1.ok()) << code1.err().Text();
    ASSERT_TRUE(code2.ok());
    EXPECT_NE(*code1, *code2); // fresh nonce

    const std::string &s = *code1;
    ASSERT_EQ(s.rfind("peer://", 0), 0u);
    EXPECT_EQ(s.find('/', 7) - 7, 43u);
    EXPECT_EQ(s.size() - s.find('#') - 1, 16u);
    EXPECT_EQ(s.substr(7, 43), base::EncodeBase64URL(*base::DecodeBase64Bytes(a.pub)));

    for (const std::string &code : {*code1, *code2}) {
        auto got = shareDecode(b.priv, code);
        ASSERT_TRUE(got.ok()) << got.err().Text();
        EXPECT_EQ(*got, p);
    }
    // Another scheme, or a port after the host, still reads.
    std::string other = "xyz" + s.substr(4);
    std::string port = s.substr(0, 50) + ":443" + s.substr(50);
    for (const auto &code : {other, port})
        EXPECT_TRUE(shareDecode(b.priv, code).ok()) << code;

    // A third node decrypts garbage: the JSON or the checks refuse it.
    EXPECT_FALSE(shareDecode(c.priv, s).ok());
}

TEST(Share, BrokenCodes) {
    Node a = newNode(), b = newNode();
    std::string s = *shareEncode(a.priv, b.pub, samplePeer(a.pub));
    std::size_t hash = s.find('#'), slash = s.find('/', 7);
    std::string flipped = s;
    flipped[slash + 2] = flipped[slash + 2] == 'A' ? 'B' : 'A'; // tampered ciphertext
    struct Case {
        const char *name;
        std::string code;
        std::string key;
        std::string err; // empty: any error
    } cases[] = {
        {"no fragment", s.substr(0, hash), b.priv, "chacha20: wrong nonce size"},
        {"short nonce", s.substr(0, hash + 9), b.priv, "chacha20: wrong nonce size"},
        {"two slashes", s.substr(0, slash) + "/" + s.substr(slash), b.priv,
         "illegal base64 data at input byte 0"},
        {"short host", "peer://" + s.substr(8), b.priv, ""},
        {"no host", "peer:///" + s.substr(slash + 1), b.priv, "x25519: invalid public key"},
        {"not a url", "peer://a b/c#d", b.priv, ""},
        {"tampered", flipped, b.priv, ""},
        {"low order point", "peer://" + std::string(43, 'A') + s.substr(slash), b.priv,
         "x25519: input point is of low order"},
        {"own key too short", s, "AAAA", "x25519: invalid private key size 3"},
    };
    for (const auto &c : cases) {
        auto r = shareDecode(c.key, c.code);
        ASSERT_FALSE(r.ok()) << c.name;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err().Text(), c.err) << c.name;
        }
    }
    EXPECT_EQ(shareEncode(a.priv, "AAAA", samplePeer(a.pub)).err().Text(),
              "x25519: invalid public key");
}

TEST(Share, ExtendedNonceReads) {
    Node a = newNode(), b = newNode();
    config::Peer p = samplePeer(a.pub);
    auto sk = *base::DecodeBase64Bytes(a.priv);
    auto pk = *base::DecodeBase64Bytes(b.pub);
    std::array<std::uint8_t, 32> shared, own;
    ASSERT_EQ(crypto_scalarmult(shared.data(), sk.data(), pk.data()), 0);
    crypto_scalarmult_base(own.data(), sk.data());
    std::string json = base::json::Encode(p);
    std::vector<std::uint8_t> data(json.begin(), json.end()), nonce(24, 7);
    crypto_stream_xchacha20_xor(data.data(), data.data(), data.size(), nonce.data(), shared.data());
    std::string code = "peer://" + base::EncodeBase64URL(own) + "/" + base::EncodeBase64URL(data) +
                       "#" + base::EncodeBase64URL(nonce);
    auto got = shareDecode(b.priv, code);
    ASSERT_TRUE(got.ok()) << got.err().Text();
    EXPECT_EQ(*got, p);
}
