#pragma once
// mac1/mac2 and cookie replies (paper §5.3, §5.4.4, §5.4.7), and the device's load
// decision. mac1 = MAC(HASH(LABEL_MAC1 || receiver's public key), msg up to mac1) proves
// the sender knows whom it addresses; mac2 = MAC(cookie, msg up to mac2) proves, under
// load, that the sender can receive at its address. MAC is keyed BLAKE2s with a 16-byte
// output (crypto::Mac16).
//
// Responder side (the device's CookieChecker), for each handshake message received:
//   if (!checker.CheckMac1(bytes)) drop;
//   if (load.UnderLoad(queued, now)) {
//       if (!checker.CheckMac2(bytes, ep.DstToBytes(), now)) {
//           send *checker.CreateReply(bytes, senderIndexOfMsg, ep.DstToBytes(), now); drop;
//       }
//       if (!ratelimiter.Allow(ep.DstIP(), now)) drop;
//   }
// Initiator side (a peer's CookieGenerator): AddMacs on every handshake message sent to
// that peer; ConsumeReply on a cookie reply whose receiver index is one of ours.
#include "crypto/blake2s.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"
#include "wireguard/constants.h"
#include "wireguard/messages.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace oxa::wireguard {

class CookieChecker {
  public:
    // Derives the keys from the device's public key; call again when it changes.
    void Init(const crypto::PublicKey &localPublic);
    // `msg`: a whole initiation or response as received.
    bool CheckMac1(std::span<const std::uint8_t> msg) const;
    bool CheckMac2(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> src,
                   Time now) const;
    // The reply for a message that lacked a valid mac2; `receiver` is that message's
    // sender index. Rotates the cookie secret when it is older than two minutes. Nothing
    // when `msg` is not an initiation or response.
    std::optional<MessageCookieReply> CreateReply(std::span<const std::uint8_t> msg,
                                                  std::uint32_t receiver,
                                                  std::span<const std::uint8_t> src, Time now);

  private:
    mutable std::mutex mu_; // guards everything below
    crypto::HashValue mac1Key_{};
    crypto::Secret<32> cookieKey_;
    crypto::Secret<32> secret_;
    std::optional<Time> secretSet_;
};

class CookieGenerator {
  public:
    // Derives the keys from the peer's public key.
    void Init(const crypto::PublicKey &remotePublic);
    // Fills mac1 and (with a cookie younger than two minutes) mac2 of an encoded
    // initiation or response in place.
    void AddMacs(std::span<std::uint8_t> msg, Time now);
    // Takes the cookie from a reply to the last message we sent; false if it does not
    // authenticate against that message's mac1.
    [[nodiscard]] bool ConsumeReply(const MessageCookieReply &reply, Time now);

  private:
    mutable std::mutex mu_; // guards everything below
    crypto::HashValue mac1Key_{};
    crypto::Secret<32> cookieKey_;
    std::optional<Mac> lastMac1_;
    crypto::Secret<16> cookie_;
    std::optional<Time> cookieSet_;
};

// "Under load": at least kUnderLoadQueueSize handshake messages waiting, a state kept for
// kUnderLoadAfterTime after the queue last was that long. Lock-free; any thread.
class LoadMonitor {
  public:
    bool UnderLoad(std::size_t queued, Time now);

  private:
    std::atomic<Time::rep> until_{Time::min().time_since_epoch().count()};
};

} // namespace oxa::wireguard
