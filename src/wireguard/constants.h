#pragma once
// Protocol constants with the names the WireGuard paper gives them (§6.1 unless noted),
// and the engine's time base: the protocol core never reads a clock, it is told `now`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace oxa::wireguard {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = Clock::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);
constexpr Duration kRekeyAfterTime = seconds(120);
constexpr Duration kRejectAfterTime = seconds(180);
constexpr Duration kRekeyAttemptTime = seconds(90);
constexpr Duration kRekeyTimeout = seconds(5);
constexpr Duration kKeepaliveTimeout = seconds(10);
// Initiator-only rekey when receiving: before the responder's keys would be rejected.
constexpr Duration kRekeyAfterTimeReceiving = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
// Keys are erased when no new handshake has happened for this long (§6.3).
constexpr Duration kZeroKeysAfter = 3 * kRejectAfterTime;
// Random extra delay added to handshake timers so peers do not retransmit in lockstep (§6.1).
constexpr Duration kRekeyTimeoutJitterMax = milliseconds(334);
// Initial initiation plus retransmissions before giving up: ceil(RekeyAttemptTime / RekeyTimeout)
// + 2.
constexpr int kMaxHandshakeAttempts = 20;
// Cookie secrets rotate, and a received cookie is trusted, for this long (§5.4.7).
constexpr Duration kCookieRefreshTime = seconds(120);
// Initiations from one peer closer together than this are a flood and dropped.
constexpr Duration kHandshakeInitiationRate = milliseconds(50);

// Handshake messages waiting for a worker from which the device counts as under load,
// and how long that state is kept after the queue drains.
constexpr std::size_t kUnderLoadQueueSize = 128;
constexpr Duration kUnderLoadAfterTime = seconds(1);

// Noise protocol name and WireGuard's identifier and labels (§5.4).
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// Transport packets are padded to a multiple of this (§5.4.6).
constexpr std::size_t kPaddingMultiple = 16;
// Room in front of a packet in a message buffer for the transport header.
constexpr std::size_t kTransportHeaderSize = 16;
constexpr std::size_t kMaxMessageSize = 65535;

} // namespace oxa::wireguard
