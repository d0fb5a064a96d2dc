#pragma once
// STUN messages (RFC 8489) with the attributes ICE (RFC 8445) and TURN (RFC 8656) use.
// Decoding never trusts a length: every attribute must fit its message and the message
// its datagram or stream frame.
#include "base/error.h"

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::webrtc::ice::stun {

constexpr std::uint32_t kMagicCookie = 0x2112A442;    // RFC 8489 §5
constexpr std::size_t kHeaderSize = 20;               // RFC 8489 §5
constexpr std::uint32_t kFingerprintXor = 0x5354554e; // RFC 8489 §14.7
constexpr std::size_t kIntegritySize = 20;            // HMAC-SHA1, RFC 8489 §14.5
// A message holds a few dozen attributes at most (a TURN Allocate about ten, an ICE check
// about eight); more is an attack on the decoder's memory, not a real peer.
constexpr std::size_t kMaxAttributes = 64;

enum class Class : std::uint8_t { request = 0, indication = 1, success = 2, error = 3 };

// Methods, RFC 8489 §18.2 and RFC 8656 §17.
namespace method {
constexpr std::uint16_t kBinding = 0x001;
constexpr std::uint16_t kAllocate = 0x003;
constexpr std::uint16_t kRefresh = 0x004;
constexpr std::uint16_t kSend = 0x006;
constexpr std::uint16_t kData = 0x007;
constexpr std::uint16_t kCreatePermission = 0x008;
constexpr std::uint16_t kChannelBind = 0x009;
} // namespace method

// Attribute types, RFC 8489 §18.3, RFC 8656 §18, RFC 8445 §16.1.
namespace attr {
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kUsername = 0x0006;
constexpr std::uint16_t kMessageIntegrity = 0x0008;
constexpr std::uint16_t kErrorCode = 0x0009;
constexpr std::uint16_t kUnknownAttributes = 0x000A;
constexpr std::uint16_t kChannelNumber = 0x000C;
constexpr std::uint16_t kLifetime = 0x000D;
constexpr std::uint16_t kXorPeerAddress = 0x0012;
constexpr std::uint16_t kData = 0x0013;
constexpr std::uint16_t kRealm = 0x0014;
constexpr std::uint16_t kNonce = 0x0015;
constexpr std::uint16_t kXorRelayedAddress = 0x0016;
constexpr std::uint16_t kRequestedAddressFamily = 0x0017;
constexpr std::uint16_t kEvenPort = 0x0018;
constexpr std::uint16_t kRequestedTransport = 0x0019;
constexpr std::uint16_t kDontFragment = 0x001A;
constexpr std::uint16_t kMessageIntegritySha256 = 0x001C;
constexpr std::uint16_t kPasswordAlgorithm = 0x001D;
constexpr std::uint16_t kUserhash = 0x001E;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kReservationToken = 0x0022;
constexpr std::uint16_t kPriority = 0x0024;
constexpr std::uint16_t kUseCandidate = 0x0025;
constexpr std::uint16_t kAdditionalAddressFamily = 0x8000;
constexpr std::uint16_t kPasswordAlgorithms = 0x8002;
constexpr std::uint16_t kAlternateDomain = 0x8003;
constexpr std::uint16_t kSoftware = 0x8022;
constexpr std::uint16_t kAlternateServer = 0x8023;
constexpr std::uint16_t kFingerprint = 0x8028;
constexpr std::uint16_t kIceControlled = 0x8029;
constexpr std::uint16_t kIceControlling = 0x802A;
constexpr std::uint16_t kResponseOrigin = 0x802B;
constexpr std::uint16_t kOtherAddress = 0x802C;
} // namespace attr

// Error codes used by ICE and TURN.
namespace code {
constexpr int kTryAlternate = 300;
constexpr int kBadRequest = 400;
constexpr int kUnauthorized = 401;
constexpr int kForbidden = 403;
constexpr int kUnknownAttribute = 420;
constexpr int kAllocationMismatch = 437;
constexpr int kStaleNonce = 438;
constexpr int kAddressFamilyNotSupported = 440;
constexpr int kWrongCredentials = 441;
constexpr int kUnsupportedTransportProtocol = 442;
constexpr int kPeerAddressFamilyMismatch = 443;
constexpr int kAllocationQuotaReached = 486;
constexpr int kRoleConflict = 487;
constexpr int kServerError = 500;
constexpr int kInsufficientCapacity = 508;
} // namespace code

using TransactionId = std::array<std::uint8_t, 12>;
TransactionId NewTransactionId();

struct Attribute {
    std::uint16_t type = 0;
    std::vector<std::uint8_t> value;
};

struct ErrorCode {
    int code = 0;
    std::string reason;
};

class Message {
  public:
    std::uint16_t method = method::kBinding;
    Class cls = Class::request;
    TransactionId transaction{};
    std::vector<Attribute> attributes;

    // Filled by Decode: where MESSAGE-INTEGRITY starts in the raw bytes (0 when absent),
    // and the comprehension-required types this codec does not know (RFC 8489 §14).
    std::size_t integrityOffset = 0;
    std::vector<std::uint16_t> unknownRequired;

    Message() = default;
    Message(std::uint16_t m, Class c, const TransactionId &t) : method(m), cls(c), transaction(t) {}

    bool Is(std::uint16_t m, Class c) const { return method == m && cls == c; }

    Message &Add(std::uint16_t type, std::span<const std::uint8_t> value);
    Message &AddString(std::uint16_t type, std::string_view value);
    Message &AddU32(std::uint16_t type, std::uint32_t value);
    Message &AddU64(std::uint16_t type, std::uint64_t value);
    Message &AddFlag(std::uint16_t type) { return Add(type, {}); }
    Message &AddXorAddress(std::uint16_t type, const boost::asio::ip::udp::endpoint &ep);
    Message &AddAddress(std::uint16_t type, const boost::asio::ip::udp::endpoint &ep);
    Message &AddErrorCode(int code, std::string_view reason);
    Message &AddUnknownAttributes(std::span<const std::uint16_t> types);

    // The first attribute of this type, or null.
    const Attribute *Find(std::uint16_t type) const;
    bool Has(std::uint16_t type) const { return Find(type) != nullptr; }
    std::optional<std::string> GetString(std::uint16_t type) const;
    std::optional<std::uint32_t> GetU32(std::uint16_t type) const;
    std::optional<std::uint64_t> GetU64(std::uint16_t type) const;
    std::optional<boost::asio::ip::udp::endpoint> GetXorAddress(std::uint16_t type) const;
    std::optional<boost::asio::ip::udp::endpoint> GetAddress(std::uint16_t type) const;
    std::optional<ErrorCode> GetErrorCode() const;
};

// Serialises the message; with a key, MESSAGE-INTEGRITY (HMAC-SHA1 over the message so far,
// RFC 8489 §14.5) follows the attributes; FINGERPRINT comes last when asked for.
std::vector<std::uint8_t> Encode(const Message &msg,
                                 std::span<const std::uint8_t> integrityKey = {},
                                 bool fingerprint = true);

// Parses one whole message. A FINGERPRINT that does not match fails the decode; attributes
// after MESSAGE-INTEGRITY other than FINGERPRINT are ignored (RFC 8489 §14.5).
base::Result<Message> Decode(std::span<const std::uint8_t> data);

// True when the message carried MESSAGE-INTEGRITY and it matches this key.
[[nodiscard]] bool CheckIntegrity(std::span<const std::uint8_t> raw, const Message &msg,
                                  std::span<const std::uint8_t> key);

// Cheap test on a datagram: could this be STUN (top bits 00, cookie, length fits)?
bool LooksLikeStun(std::span<const std::uint8_t> data);

// The length of the STUN message at the start of a stream buffer, or 0 when too short to tell.
std::size_t MessageLength(std::span<const std::uint8_t> data);

// Short-term credential key: the password itself (RFC 8489 §9.1.1). Long-term key:
// MD5(username ":" realm ":" password) (RFC 8489 §9.2.2).
std::vector<std::uint8_t> ShortTermKey(std::string_view password);
std::vector<std::uint8_t> LongTermKey(std::string_view username, std::string_view realm,
                                      std::string_view password);

// CRC-32 as FINGERPRINT uses it (ISO-HDLC polynomial), before the XOR.
std::uint32_t Crc32(std::span<const std::uint8_t> data);

// IPv4-mapped IPv6 shown as IPv4: how a dual-stack socket's peers are reported.
boost::asio::ip::udp::endpoint Unmap(const boost::asio::ip::udp::endpoint &ep);

} // namespace oxa::webrtc::ice::stun
