/*
 * Pins the crypto wrappers to results computed elsewhere: fixed digests and key vectors for
 * BLAKE2s and X25519, and libsodium's output for ChaCha20-Poly1305. XChaCha20-Poly1305 is checked
 * by a round trip and a changed nonce instead. The helpers turn hex into bytes and back and build
 * counting byte patterns, so inputs are reproducible while the AEAD keys are random.
 */
#include "crypto/aead.h"
#include "crypto/blake2s.h"
#include "crypto/random.h"
#include "crypto/x25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

using namespace oxa::crypto;

namespace {

std::vector<std::uint8_t> unhex(std::string_view h) {
    // Takes two digits at a time. An odd last digit is dropped, and std::stoi throws if a pair
    // does not start with a hex digit.
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

template <class C> std::string hex(const C &c) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    // The high half of the byte goes first, so 0x5c becomes "5c", the order the expected strings
    // use.
    for (std::uint8_t b : c) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

std::vector<std::uint8_t> iota(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // The cast wraps at 256, so the 1420-byte plaintext repeats 0 to 255.
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i);
    return v;
}

} // namespace

// Expected values come from independent implementations (RFC 7693 Appendix B, Python's
// hashlib/hmac), so a wrong parameter (digest size, key handling) shows up here.
TEST(Blake2s, KnownAnswers) {
    EXPECT_EQ(hex(Hash({AsBytes("abc")})),
              "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    // Split input hashes like the concatenation.
    EXPECT_EQ(Hash({AsBytes("a"), AsBytes(""), AsBytes("bc")}), Hash({AsBytes("abc")}));

    auto k = iota(32), d = iota(64);
    std::array<std::uint8_t, 16> m;
    Mac16(m, k, d);
    EXPECT_EQ(hex(m), "f1efa90d2547036841ecd3627fafbc36");
    // An 8-byte key, against 32 bytes above: BLAKE2s mixes the key length into its parameters, so
    // a key padded to a fixed length would give another digest.
    Mac16(m, AsBytes("mac1----"), AsBytes("hello"));
    EXPECT_EQ(hex(m), "dbdfdb1d2fa6f2282de63d0b245948de");

    HashValue h;
    Hmac(h, k, {d});
    EXPECT_EQ(hex(h), "3b35e945d05ac982850451ac8b6cdfffb98e56f50b95272fab665de081691056");
}

TEST(Blake2s, KdfMatchesDefinitionAndAllowsAliasing) {
    auto k = iota(32), d = iota(64);
    HashValue t1, t2, t3;
    Kdf3(t1, t2, t3, k, d);
    EXPECT_EQ(hex(t1), "bc05131190475a0e03911461f35ce59c5288e95ff348e0e8fec25766c1c07304");
    EXPECT_EQ(hex(t2), "ebd19f930b7ef19fe71c5bacf8947298e29879f72e43c15a0ec6367d86a82e3d");
    EXPECT_EQ(hex(t3), "21a851fc413db878d18ff521583c179168ac375270126e641017a926ca8b4d13");
    HashValue a, b;
    // Asking for fewer outputs must not change the ones that remain: Kdf2 yields the first two
    // values of Kdf3.
    Kdf2(a, b, k, d);
    EXPECT_EQ(a, t1);
    EXPECT_EQ(b, t2);
    // The chaining key is routinely both the key and the first output.
    HashValue c;
    std::copy(k.begin(), k.end(), c.begin());
    // c is both the first output and the key, so this fails if the output is written before the
    // key has been fully used.
    Kdf1(c, c, d);
    EXPECT_EQ(c, t1);
}

TEST(X25519, Rfc7748VectorAndLowOrderPoint) {
    // RFC 7748 §6.1
    PrivateKey alice(std::span<const std::uint8_t, 32>(
        unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").data(), 32));
    // The vector from unhex lives until the end of this declaration, so the span is good for the
    // constructor call and no longer.
    PrivateKey bob(std::span<const std::uint8_t, 32>(
        unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb").data(), 32));
    EXPECT_EQ(hex(PublicKeyOf(alice)),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    Secret<32> s1, s2;
    // Each side combines its own private key with the other's public key, and both must reach the
    // same secret.
    ASSERT_TRUE(X25519(s1, alice, PublicKeyOf(bob)));
    ASSERT_TRUE(X25519(s2, bob, PublicKeyOf(alice)));
    EXPECT_EQ(hex(s1.bytes()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_TRUE(s1 == s2);

    PublicKey zero{}; // a low-order point: the shared secret is all zeros
    Secret<32> s3;
    // The return value is how a caller learns that the peer's key contributed nothing; the output
    // is still written, as zeros.
    EXPECT_FALSE(X25519(s3, alice, zero));
    EXPECT_TRUE(s3.IsZero());

    auto g = GeneratePrivateKey();
    // X25519 clamping: the low three bits are clear, the top bit is clear and the bit below it is
    // set, hence 0x40 under the mask 0xc0.
    EXPECT_EQ(g.data()[0] & 7, 0);
    EXPECT_EQ(g.data()[31] & 0xc0, 0x40);
}

// OpenSSL's ChaCha20-Poly1305 against libsodium's, including the context's key cache
// across key changes and the WireGuard nonce layout (4 zero bytes, counter LE).
TEST(ChaChaPoly, MatchesLibsodiumAcrossKeyChanges) {
    // One context serves all rounds, so a key left cached from the previous round would make the
    // next Seal differ from libsodium.
    ChaChaPoly aead;
    for (int round = 0; round < 4; ++round) {
        AeadKey key;
        RandomBytes(key.span());
        for (std::uint64_t counter : {0ull, 1ull, 0x0102030405060708ull}) {
            for (std::size_t len : {0, 1, 16, 1420}) {
                auto plain = iota(len);
                // Associated data of 0, 7, 14 and 21 bytes over the four rounds, so the empty case
                // is covered too.
                auto ad = iota(round * 7);
                std::vector<std::uint8_t> ours(len + kTagSize), theirs(len + kTagSize);
                aead.Seal(key, counter, plain, ad, ours);
                std::uint8_t nonce[12] = {};
                // Counter 0x0102030405060708 gives the bytes 08 07 06 05 04 03 02 01 after the
                // four zeros; a big-endian layout would show up here.
                for (int i = 0; i < 8; ++i)
                    nonce[4 + i] = std::uint8_t(counter >> (8 * i));
                unsigned long long n = 0;
                crypto_aead_chacha20poly1305_ietf_encrypt(theirs.data(), &n, plain.data(), len,
                                                          ad.data(), ad.size(), nullptr, nonce,
                                                          key.data());
                ASSERT_EQ(ours, theirs) << "len " << len << " counter " << counter;

                std::vector<std::uint8_t> back(len);
                ASSERT_TRUE(aead.Open(key, counter, ours, ad, back));
                EXPECT_EQ(back, plain);
                // In place, as the data path does it.
                std::vector<std::uint8_t> inplace = ours;
                // Input and output start at the same address. The output is len bytes long, and
                // the tag behind it is input alone.
                ASSERT_TRUE(aead.Open(key, counter, inplace, ad, std::span(inplace).first(len)));
                EXPECT_TRUE(std::equal(plain.begin(), plain.end(), inplace.begin()));
                // Wrong counter, flipped bit, wrong AD: refused.
                EXPECT_FALSE(aead.Open(key, counter + 1, ours, ad, back));
                // The last byte belongs to the tag. The flip is undone afterwards so that the next
                // refusal can come from the associated data alone.
                ours[ours.size() - 1] ^= 1;
                EXPECT_FALSE(aead.Open(key, counter, ours, ad, back));
                ours[ours.size() - 1] ^= 1;
                auto ad2 = iota(round * 7 + 1);
                EXPECT_FALSE(aead.Open(key, counter, ours, ad2, back));
            }
        }
    }
    // One byte less than a tag, so there is no valid plaintext length and Open has to refuse
    // before subtracting the tag size.
    std::vector<std::uint8_t> tooShort(kTagSize - 1), out(16);
    EXPECT_FALSE(aead.Open(AeadKey{}, 0, tooShort, {}, out));
}

TEST(XChaChaPoly, RoundTripAndTamper) {
    std::array<std::uint8_t, 32> key;
    std::array<std::uint8_t, 24> nonce;
    RandomBytes(key);
    RandomBytes(nonce);
    auto plain = iota(16), ad = iota(16);
    // 16 bytes of plaintext and a 16-byte tag make 32.
    std::vector<std::uint8_t> sealed(32), back(16);
    XSeal(key, nonce, plain, ad, sealed);
    ASSERT_TRUE(XOpen(key, nonce, sealed, ad, back));
    EXPECT_EQ(back, plain);
    nonce[0] ^= 1;
    EXPECT_FALSE(XOpen(key, nonce, sealed, ad, back));
}
