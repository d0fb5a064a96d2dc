/*
 * Authenticates handshake messages with two trailing 16-byte MACs and runs the cookie exchange
 * from both ends. The checking half hashes its keys from the local public key and recomputes a
 * sender's cookie from a random secret and the source bytes, so it stores nothing per sender. The
 * generating half hashes the remote public key the same way, stamps outgoing messages and
 * remembers the last mac1, which a sealed reply must match before its cookie is used. Init must
 * run before the other methods of either half, and each object guards its state with its own
 * mutex.
 */
#include "wireguard/cookie.h"

#include "crypto/aead.h"
#include "crypto/random.h"

#include <openssl/crypto.h>

namespace oxa::wireguard {
namespace {

using crypto::AsBytes;

// The size alone picks out the messages that carry MACs. Both offsets count back from the end: for
// 148 bytes, mac1 starts at 116 and mac2 at 132. On false the offsets stay unset, so callers must
// return first.
bool macOffsets(std::span<const std::uint8_t> msg, std::size_t &mac1, std::size_t &mac2) {
    if (msg.size() != MessageInitiation::kSize && msg.size() != MessageResponse::kSize)
        return false;
    mac1 = msg.size() - 32;
    mac2 = msg.size() - 16;
    return true;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not reveal how much
// of a guessed MAC was right.
bool equal16(const std::uint8_t *a, const std::uint8_t *b) {
    return CRYPTO_memcmp(a, b, 16) == 0;
}

} // namespace

void CookieChecker::Init(const crypto::PublicKey &localPublic) {
    std::lock_guard lk(mu_);
    crypto::Hash(mac1Key_, {AsBytes(kLabelMac1), localPublic});
    crypto::Hash(cookieKey_.span(), {AsBytes(kLabelCookie), localPublic});
    // Without its timestamp the old secret counts as absent: CheckMac2 fails until CreateReply
    // draws a new one.
    secretSet_.reset();
}

bool CookieChecker::CheckMac1(std::span<const std::uint8_t> msg) const {
    std::size_t m1, m2;
    if (!macOffsets(msg, m1, m2))
        return false;
    Mac mac;
    {
        std::lock_guard lk(mu_);
        crypto::Mac16(mac, mac1Key_, msg.first(m1));
    }
    return equal16(mac.data(), msg.data() + m1);
}

bool CookieChecker::CheckMac2(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> src,
                              Time now) const {
    std::size_t m1, m2;
    if (!macOffsets(msg, m1, m2))
        return false;
    crypto::Secret<16> cookie;
    {
        std::lock_guard lk(mu_);
        // A stale secret means no cookie we handed out is still valid.
        if (!secretSet_ || now - *secretSet_ > kCookieRefreshTime)
            return false;
        // The same derivation as in CreateReply, so the cookie matches only for the source bytes
        // it was issued to.
        crypto::Mac16(cookie.span(), secret_.span(), src);
    }
    Mac mac;
    crypto::Mac16(mac, cookie.span(), msg.first(m2));
    return equal16(mac.data(), msg.data() + m2);
}

std::optional<MessageCookieReply> CookieChecker::CreateReply(std::span<const std::uint8_t> msg,
                                                             std::uint32_t receiver,
                                                             std::span<const std::uint8_t> src,
                                                             Time now) {
    std::size_t m1, m2;
    if (!macOffsets(msg, m1, m2))
        return std::nullopt;
    MessageCookieReply reply;
    reply.receiver = receiver;
    crypto::RandomBytes(reply.nonce);
    crypto::Secret<16> cookie;
    crypto::Secret<32> key;
    {
        std::lock_guard lk(mu_);
        // A cookie dies with its secret, not at its own age: one issued 119 s into the secret's
        // life verifies for about one more second.
        if (!secretSet_ || now - *secretSet_ > kCookieRefreshTime) {
            crypto::RandomBytes(secret_.span());
            secretSet_ = now;
        }
        crypto::Mac16(cookie.span(), secret_.span(), src);
        key = cookieKey_;
    }
    // The mac1 of the message being answered is the associated data: only its sender can
    // open the reply.
    crypto::XSeal(key.span(), reply.nonce, cookie.span(), msg.subspan(m1, 16),
                  reply.encryptedCookie);
    return reply;
}

void CookieGenerator::Init(const crypto::PublicKey &remotePublic) {
    std::lock_guard lk(mu_);
    crypto::Hash(mac1Key_, {AsBytes(kLabelMac1), remotePublic});
    crypto::Hash(cookieKey_.span(), {AsBytes(kLabelCookie), remotePublic});
    lastMac1_.reset();
    cookieSet_.reset();
}

void CookieGenerator::AddMacs(std::span<std::uint8_t> msg, Time now) {
    std::size_t m1, m2;
    if (!macOffsets(msg, m1, m2))
        return;
    std::lock_guard lk(mu_);
    Mac mac1;
    crypto::Mac16(mac1, mac1Key_, msg.first(m1));
    // Must be in place before mac2 is computed, because mac2 covers mac1 too.
    std::copy(mac1.begin(), mac1.end(), msg.begin() + m1);
    lastMac1_ = mac1;
    // Without a fresh cookie, mac2 goes out as sixteen zero bytes.
    Mac mac2{};
    if (cookieSet_ && now - *cookieSet_ < kCookieRefreshTime)
        crypto::Mac16(mac2, cookie_.span(), msg.first(m2));
    std::copy(mac2.begin(), mac2.end(), msg.begin() + m2);
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply &reply, Time now) {
    std::lock_guard lk(mu_);
    if (!lastMac1_)
        return false;
    // Opened into a local, so a reply that fails leaves the current cookie untouched.
    crypto::Secret<16> cookie;
    if (!crypto::XOpen(cookieKey_.span(), reply.nonce, reply.encryptedCookie, *lastMac1_,
                       cookie.span()))
        return false;
    cookie_ = cookie;
    cookieSet_ = now;
    return true;
}

bool LoadMonitor::UnderLoad(std::size_t queued, Time now) {
    if (queued >= kUnderLoadQueueSize) {
        // With 128 queued at t = 10 s this stores 11 s; a call at 10.5 s with 5 queued still
        // returns true, one at 11 s false.
        until_.store((now + kUnderLoadAfterTime).time_since_epoch().count(),
                     std::memory_order_relaxed);
        return true;
    }
    return now.time_since_epoch().count() < until_.load(std::memory_order_relaxed);
}

} // namespace oxa::wireguard
