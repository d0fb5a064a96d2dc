/*
 * Converts STUN messages between Message and their wire bytes. A sender fills a Message through
 * the Add methods, which all end in Add, and Encode appends integrity and fingerprint last because
 * each covers the bytes before it. Decode checks the framing and any fingerprint but not the HMAC:
 * it only notes where that attribute starts, and the caller must pass the same raw bytes to
 * CheckIntegrity with the key. The transaction ID has to be set before an XOR address is added,
 * since it is part of the mask.
 */
#include "webrtc/ice/stun.h"

#include "base/bytes.h"
#include "crypto/random.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace oxa::webrtc::ice::stun {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using boost::asio::ip::udp;

constexpr std::uint8_t kFamilyV4 = 0x01; // RFC 8489 §14.1
constexpr std::uint8_t kFamilyV6 = 0x02;
constexpr std::size_t kFingerprintAttrSize = 8;
constexpr std::size_t kIntegrityAttrSize = 4 + kIntegritySize;

// RFC 8489 §5: the class bits C0 and C1 sit at positions 4 and 8 of the method.
std::uint16_t typeOf(std::uint16_t m, Class c) {
    auto cv = std::uint16_t(c);
    // The method's 12 bits are split 4, 3 and 5 to make room for the class bits. Method 3 with
    // class value 3 gives 0x0003 | 0x0010 | 0x0100 = 0x0113.
    return std::uint16_t((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                         ((cv & 1) << 4) | ((cv & 2) << 7));
}

// Being listed only keeps a type out of Message::unknownRequired; it does not mean that something
// acts on it.
bool knownRequired(std::uint16_t t) {
    switch (t) {
    case attr::kMappedAddress:
    case attr::kUsername:
    case attr::kMessageIntegrity:
    case attr::kErrorCode:
    case attr::kUnknownAttributes:
    case attr::kChannelNumber:
    case attr::kLifetime:
    case attr::kXorPeerAddress:
    case attr::kData:
    case attr::kRealm:
    case attr::kNonce:
    case attr::kXorRelayedAddress:
    case attr::kRequestedAddressFamily:
    case attr::kEvenPort:
    case attr::kRequestedTransport:
    case attr::kDontFragment:
    case attr::kMessageIntegritySha256:
    case attr::kPasswordAlgorithm:
    case attr::kUserhash:
    case attr::kXorMappedAddress:
    case attr::kReservationToken:
    case attr::kPriority:
    case attr::kUseCandidate:
        return true;
    default:
        return false;
    }
}

std::array<std::uint8_t, kIntegritySize> hmacSha1(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, kIntegritySize> out{};
    unsigned len = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
}

std::vector<std::uint8_t> encodeAddress(const udp::endpoint &ep, bool xored,
                                        const TransactionId &tid) {
    std::vector<std::uint8_t> v;
    // An IPv4-mapped IPv6 address is written as plain IPv4, family and length included.
    auto a = Unmap(ep).address();
    std::uint16_t port = ep.port();
    // The port is masked with the upper half of the cookie: with STUN's 0x2112A442, port 3478
    // (0x0D96) goes out as 0x2C84.
    if (xored)
        port ^= std::uint16_t(kMagicCookie >> 16);
    v.push_back(0);
    v.push_back(a.is_v4() ? kFamilyV4 : kFamilyV6);
    base::AppendBe16(v, port);
    // The mask is the 4 cookie bytes followed by the 12 of the transaction ID. IPv4 uses only the
    // cookie part, IPv6 all sixteen.
    std::array<std::uint8_t, 16> mask{};
    base::StoreBe32(mask.data(), kMagicCookie);
    std::copy(tid.begin(), tid.end(), mask.begin() + 4);
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        for (std::size_t i = 0; i < b.size(); i++)
            v.push_back(xored ? b[i] ^ mask[i] : b[i]);
    } else {
        auto b = a.to_v6().to_bytes();
        for (std::size_t i = 0; i < b.size(); i++)
            v.push_back(xored ? b[i] ^ mask[i] : b[i]);
    }
    return v;
}

std::optional<udp::endpoint> decodeAddress(const std::vector<std::uint8_t> &v, bool xored,
                                           const TransactionId &tid) {
    if (v.size() < 4)
        return std::nullopt;
    std::uint16_t port = base::LoadBe16(&v[2]);
    if (xored)
        port ^= std::uint16_t(kMagicCookie >> 16);
    // Left at zero for a plain address, so the same XOR loops serve both forms.
    std::array<std::uint8_t, 16> mask{};
    if (xored) {
        base::StoreBe32(mask.data(), kMagicCookie);
        std::copy(tid.begin(), tid.end(), mask.begin() + 4);
    }
    // Family and exact length must agree: 4 bytes of header plus 4 of address here, plus 16 for
    // IPv6 below. Anything else yields nothing.
    if (v[1] == kFamilyV4 && v.size() == 8) {
        address_v4::bytes_type b;
        for (std::size_t i = 0; i < 4; i++)
            b[i] = v[4 + i] ^ mask[i];
        return udp::endpoint(address_v4(b), port);
    }
    if (v[1] == kFamilyV6 && v.size() == 20) {
        address_v6::bytes_type b;
        for (std::size_t i = 0; i < 16; i++)
            b[i] = v[4 + i] ^ mask[i];
        return udp::endpoint(address_v6(b), port);
    }
    return std::nullopt;
}

} // namespace

TransactionId NewTransactionId() {
    TransactionId t;
    crypto::RandomBytes(t);
    return t;
}

// A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d. Turning that back into IPv4 lets the
// endpoint compare equal to one written the plain way.
udp::endpoint Unmap(const udp::endpoint &ep) {
    if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
        return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ep.address().to_v6()),
                ep.port()};
    return ep;
}

// Copies the value and keeps call order, which is also the order on the wire. Repeated types are
// all kept.
Message &Message::Add(std::uint16_t type, std::span<const std::uint8_t> value) {
    attributes.push_back({type, {value.begin(), value.end()}});
    return *this;
}
Message &Message::AddString(std::uint16_t type, std::string_view value) {
    return Add(type, {reinterpret_cast<const std::uint8_t *>(value.data()), value.size()});
}
Message &Message::AddU32(std::uint16_t type, std::uint32_t value) {
    std::vector<std::uint8_t> v;
    base::AppendBe32(v, value);
    return Add(type, v);
}
Message &Message::AddU64(std::uint16_t type, std::uint64_t value) {
    std::vector<std::uint8_t> v;
    base::AppendBe64(v, value);
    return Add(type, v);
}
// Masks with the transaction as it is now; changing it afterwards would make the peer decode a
// wrong IPv6 address.
Message &Message::AddXorAddress(std::uint16_t type, const udp::endpoint &ep) {
    return Add(type, encodeAddress(ep, true, transaction));
}
Message &Message::AddAddress(std::uint16_t type, const udp::endpoint &ep) {
    return Add(type, encodeAddress(ep, false, transaction));
}
Message &Message::AddErrorCode(int code, std::string_view reason) {
    // Hundreds and remainder travel in separate bytes: 438 is sent as 4 and 38.
    std::vector<std::uint8_t> v{0, 0, std::uint8_t(code / 100), std::uint8_t(code % 100)};
    v.insert(v.end(), reason.begin(), reason.end());
    return Add(attr::kErrorCode, v);
}
Message &Message::AddUnknownAttributes(std::span<const std::uint16_t> types) {
    std::vector<std::uint8_t> v;
    for (auto t : types)
        base::AppendBe16(v, t);
    return Add(attr::kUnknownAttributes, v);
}

// Returns the first of several attributes with the same type. The pointer is into `attributes`, so
// adding another may invalidate it.
const Attribute *Message::Find(std::uint16_t type) const {
    for (auto &a : attributes)
        if (a.type == type)
            return &a;
    return nullptr;
}
std::optional<std::string> Message::GetString(std::uint16_t type) const {
    auto a = Find(type);
    if (!a)
        return std::nullopt;
    return std::string(a->value.begin(), a->value.end());
}
std::optional<std::uint32_t> Message::GetU32(std::uint16_t type) const {
    auto a = Find(type);
    // A wrong length reads the same as an absent attribute, so callers cannot tell the two apart.
    if (!a || a->value.size() != 4)
        return std::nullopt;
    return base::LoadBe32(a->value.data());
}
std::optional<std::uint64_t> Message::GetU64(std::uint16_t type) const {
    auto a = Find(type);
    if (!a || a->value.size() != 8)
        return std::nullopt;
    return base::LoadBe64(a->value.data());
}
std::optional<udp::endpoint> Message::GetXorAddress(std::uint16_t type) const {
    auto a = Find(type);
    if (!a)
        return std::nullopt;
    return decodeAddress(a->value, true, transaction);
}
std::optional<udp::endpoint> Message::GetAddress(std::uint16_t type) const {
    auto a = Find(type);
    if (!a)
        return std::nullopt;
    return decodeAddress(a->value, false, transaction);
}
std::optional<ErrorCode> Message::GetErrorCode() const {
    auto a = Find(attr::kErrorCode);
    if (!a || a->value.size() < 4)
        return std::nullopt;
    // Only the low three bits of the third byte carry the class. The reason text after the fourth
    // byte may be empty.
    int cls = a->value[2] & 0x07, num = a->value[3];
    if (cls < 3 || cls > 6 || num > 99)
        return std::nullopt; // RFC 8489 §14.8
    return ErrorCode{cls * 100 + num, std::string(a->value.begin() + 4, a->value.end())};
}

std::uint32_t Crc32(std::span<const std::uint8_t> data) {
    // Built on the first call and reused. Each entry is the effect of one byte on the remainder,
    // which lets the loop below go byte by byte instead of bit by bit.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; i++) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Starting from all ones and inverting at the end makes this the common CRC-32, the one that
    // gives 0xCBF43926 for "123456789".
    std::uint32_t c = 0xFFFFFFFFu;
    for (auto b : data)
        c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::vector<std::uint8_t> Encode(const Message &msg, std::span<const std::uint8_t> integrityKey,
                                 bool fingerprint) {
    std::vector<std::uint8_t> b;
    b.reserve(kHeaderSize + 128);
    base::AppendBe16(b, typeOf(msg.method, msg.cls));
    // Placeholder for the length at offset 2, filled in below.
    base::AppendBe16(b, 0);
    base::AppendBe32(b, kMagicCookie);
    b.insert(b.end(), msg.transaction.begin(), msg.transaction.end());
    for (auto &a : msg.attributes) {
        base::AppendBe16(b, a.type);
        // The length field leaves out the padding: a 5-byte value is stored with length 5 and
        // three zero bytes, 12 bytes with its header. The message header is itself a multiple of
        // 4, so testing the total size is enough.
        base::AppendBe16(b, std::uint16_t(a.value.size()));
        b.insert(b.end(), a.value.begin(), a.value.end());
        while (b.size() % 4)
            b.push_back(0);
    }
    // An empty key means no MESSAGE-INTEGRITY is written.
    if (!integrityKey.empty()) {
        // The length counts up to and including MESSAGE-INTEGRITY while hashing.
        base::StoreBe16(b, 2, std::uint16_t(b.size() - kHeaderSize + kIntegrityAttrSize));
        auto mac = hmacSha1(integrityKey, b);
        base::AppendBe16(b, attr::kMessageIntegrity);
        base::AppendBe16(b, kIntegritySize);
        b.insert(b.end(), mac.begin(), mac.end());
    }
    if (fingerprint) {
        // The CRC is taken with the length already counting this attribute. With 8 bytes of
        // attributes the field goes from 8 to 32 for the HMAC and then to 40 here.
        base::StoreBe16(b, 2, std::uint16_t(b.size() - kHeaderSize + kFingerprintAttrSize));
        auto crc = Crc32(b) ^ kFingerprintXor;
        base::AppendBe16(b, attr::kFingerprint);
        base::AppendBe16(b, 4);
        base::AppendBe32(b, crc);
    }
    // Matters when neither trailer was added; otherwise it stores the value already there.
    base::StoreBe16(b, 2, std::uint16_t(b.size() - kHeaderSize));
    return b;
}

bool LooksLikeStun(std::span<const std::uint8_t> d) {
    // The size test comes first because the later ones read the header. The stated length must
    // fill the datagram exactly, so other traffic on the same socket is unlikely to pass.
    return d.size() >= kHeaderSize && (d[0] & 0xC0) == 0 && base::LoadBe32(&d[4]) == kMagicCookie &&
           (base::LoadBe16(&d[2]) & 3) == 0 && kHeaderSize + base::LoadBe16(&d[2]) == d.size();
}

// Size of the whole message from its first four bytes, for splitting a byte stream. Zero means the
// length field has not fully arrived; nothing here checks that the bytes are STUN.
std::size_t MessageLength(std::span<const std::uint8_t> d) {
    if (d.size() < 4)
        return 0;
    return kHeaderSize + base::LoadBe16(&d[2]);
}

base::Result<Message> Decode(std::span<const std::uint8_t> d) {
    if (d.size() < kHeaderSize)
        return base::Error::New("stun: truncated header");
    if ((d[0] & 0xC0) != 0)
        return base::Error::New("stun: not a stun message");
    std::size_t len = base::LoadBe16(&d[2]);
    if (len % 4)
        return base::Error::New("stun: length not a multiple of 4");
    if (base::LoadBe32(&d[4]) != kMagicCookie)
        return base::Error::New("stun: bad magic cookie");
    // The span must hold exactly one message, with no bytes after it.
    if (kHeaderSize + len != d.size())
        return base::Error::New("stun: length does not match");
    Message m;
    std::uint16_t type = base::LoadBe16(&d[0]);
    // Undoes typeOf by closing the gaps left by the class bits: 0x0113 gives method 3 and class
    // value 1 | 2 = 3.
    m.method = std::uint16_t((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
    m.cls = Class(((type >> 4) & 1) | ((type >> 7) & 2));
    std::copy(d.begin() + 8, d.begin() + kHeaderSize, m.transaction.begin());
    std::size_t off = kHeaderSize;
    // Once MESSAGE-INTEGRITY has been seen, everything but FINGERPRINT is stepped over unrecorded,
    // because the HMAC does not cover it.
    bool afterIntegrity = false;
    while (off < d.size()) {
        if (d.size() - off < 4)
            return base::Error::New("stun: truncated attribute");
        std::uint16_t t = base::LoadBe16(&d[off]);
        std::size_t alen = base::LoadBe16(&d[off + 2]);
        // Rounds up to the next multiple of 4: 5 becomes 8, and 8 stays 8.
        std::size_t padded = (alen + 3) & ~std::size_t(3);
        // Subtracting from what remains cannot wrap, since the check above left at least 4 bytes.
        if (d.size() - off - 4 < padded)
            return base::Error::New("stun: attribute overruns message");
        const std::uint8_t *v = &d[off + 4];
        if (t == attr::kFingerprint) {
            if (alen != 4 || off + 4 + padded != d.size())
                return base::Error::New("stun: fingerprint not last");
            // The received length already counts the fingerprint, so the bytes before it can be
            // summed as they are.
            if ((Crc32(d.first(off)) ^ kFingerprintXor) != base::LoadBe32(v))
                return base::Error::New("stun: wrong fingerprint");
            m.attributes.push_back({t, {v, v + alen}});
        } else if (!afterIntegrity) {
            if (m.attributes.size() >= kMaxAttributes)
                return base::Error::New("stun: too many attributes");
            if (t == attr::kMessageIntegrity) {
                if (alen != kIntegritySize)
                    return base::Error::New("stun: bad message-integrity");
                // Never less than the header size, which leaves 0 free to mean that the attribute
                // is absent.
                m.integrityOffset = off;
                afterIntegrity = true;
            } else if (t < 0x8000 && !knownRequired(t)) {
                // Types below 0x8000 must be understood by the receiver. They are collected here
                // without failing the decode, so the caller can still reply and name them through
                // AddUnknownAttributes.
                m.unknownRequired.push_back(t);
            }
            m.attributes.push_back({t, {v, v + alen}});
        }
        off += 4 + padded;
    }
    return m;
}

bool CheckIntegrity(std::span<const std::uint8_t> raw, const Message &msg,
                    std::span<const std::uint8_t> key) {
    auto at = msg.integrityOffset;
    if (at == 0 || raw.size() < at + kIntegrityAttrSize)
        return false;
    // Works on a copy because the length must be put back to what the sender hashed, ending at
    // MESSAGE-INTEGRITY. A message with 8 bytes of attributes and a fingerprint arrives with 40
    // and is hashed with 32.
    std::vector<std::uint8_t> b(raw.begin(), raw.begin() + at);
    base::StoreBe16(b, 2, std::uint16_t(at - kHeaderSize + kIntegrityAttrSize));
    auto mac = hmacSha1(key, b);
    // Compares in constant time, so the duration does not show how many leading bytes matched.
    return CRYPTO_memcmp(mac.data(), raw.data() + at + 4, kIntegritySize) == 0;
}

// The password's bytes are the key as they stand. An empty password gives an empty key, with which
// Encode adds no integrity.
std::vector<std::uint8_t> ShortTermKey(std::string_view password) {
    return {password.begin(), password.end()};
}

std::vector<std::uint8_t> LongTermKey(std::string_view username, std::string_view realm,
                                      std::string_view password) {
    std::string s;
    // With the two colons counted, the appends do not reallocate and so leave no stray copy of the
    // password in freed memory.
    s.reserve(username.size() + realm.size() + password.size() + 2);
    s.append(username).append(":").append(realm).append(":").append(password);
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_md5(), nullptr);
    // Wipes the joined text, which holds the password, before the string's memory is released.
    OPENSSL_cleanse(s.data(), s.size());
    // Cuts the buffer from the largest digest size down to the 16 bytes of MD5, as all of it would
    // be used as the key.
    out.resize(len);
    return out;
}

} // namespace oxa::webrtc::ice::stun
