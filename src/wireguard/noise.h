#pragma once
// The Noise IKpsk2 handshake as WireGuard specifies it (paper §5.4.2–§5.4.5).
//
// Initiator, per peer (the device holds that peer's handshake lock around each call):
//   1. idx = index table slot for this handshake;
//      msg = hs.CreateInitiation(local, idx, Tai64n::Now());
//      bytes = msg.Encode(); peer's CookieGenerator::AddMacs(bytes, now); send;
//      timers.onHandshakeInitiated(now).
//   2. On a response whose receiver index finds this handshake and whose mac1 checks
//      (CookieChecker::CheckMac1): hs.ConsumeResponse(local, msg). True: BeginSession.
// Responder:
//   1. On an initiation whose mac1 checks: c = OpenInitiation(local, msg) (stateless: it
//      decrypts the initiator's static key and timestamp); find the peer by
//      c->remoteStatic; peer.hs.AcceptInitiation(*c, now) applies the timestamp and flood
//      rules and only then changes state.
//   2. idx = index table slot; resp = hs.CreateResponse(idx); encode, add macs, send.
//   3. BeginSession.
// BeginSession(now) turns a finished handshake into a Keypair (keypair.h) and wipes the
// handshake's secrets; the device files the keypair under its localIndex.
//
// Nothing changes state unless the message authenticated; every secret intermediate
// lives in a self-wiping buffer.
#include "crypto/blake2s.h"
#include "crypto/x25519.h"
#include "wireguard/constants.h"
#include "wireguard/keypair.h"
#include "wireguard/messages.h"
#include "wireguard/tai64n.h"

#include <array>
#include <cstdint>
#include <optional>

namespace oxa::wireguard {

using crypto::HashValue;
using crypto::PrivateKey;
using crypto::PublicKey;
using ChainKey = crypto::Secret<32>;
using PresharedKey = crypto::Secret<32>;

// Construction constants (paper §5.4): Ci = HASH(CONSTRUCTION), Hi = HASH(Ci || IDENTIFIER).
const HashValue &InitialChainKey();
const HashValue &InitialHash();
inline constexpr std::array<std::uint8_t, 12> ZeroNonce{};

// The protocol's key derivation, HMAC-BLAKE2s based (crypto/blake2s.h).
using crypto::Kdf1;
using crypto::Kdf2;
using crypto::Kdf3;
// h = HASH(h || data)
void MixHash(HashValue &h, std::span<const std::uint8_t> data);
// c = KDF1(c, data)
void MixKey(ChainKey &c, std::span<const std::uint8_t> data);

// The device's own static key pair.
struct StaticIdentity {
    PrivateKey privateKey;
    PublicKey publicKey{};
    bool set = false; // false: no private key configured; no handshake is possible

    static StaticIdentity FromPrivate(const PrivateKey &k);
};

enum class HandshakeState {
    zeroed,
    createdInitiation,
    consumedInitiation,
    createdResponse,
    consumedResponse,
};

// What OpenInitiation learnt from an initiation; secret parts wipe themselves.
struct OpenedInitiation {
    PublicKey remoteStatic{};
    Tai64n timestamp;
    std::uint32_t sender = 0;
    PublicKey remoteEphemeral{};
    HashValue hash{};
    ChainKey chainKey;
};

// Decrypts an initiation addressed to `local`: the initiator's static key and
// timestamp. Nothing when it does not authenticate (including initiations made for
// another node's key) or a shared secret is zero.
std::optional<OpenedInitiation> OpenInitiation(const StaticIdentity &local,
                                               const MessageInitiation &msg);

enum class AcceptResult { accepted, wrongPeer, replay, flood, noKey };

// One peer's handshake. Not synchronised: the device serialises calls per peer.
class Handshake {
  public:
    Handshake() = default;
    Handshake(const StaticIdentity &local, const PublicKey &remoteStatic);

    // Recomputes what depends on the device's private key; call when it changes.
    void SetLocal(const StaticIdentity &local);
    void SetPresharedKey(const PresharedKey &psk) { presharedKey_ = psk; }
    const PublicKey &RemoteStatic() const { return remoteStatic_; }
    HandshakeState State() const { return state_; }
    std::uint32_t LocalIndex() const { return localIndex_; }
    // Forgets the handshake in progress (state zeroed, secrets wiped).
    void Clear();

    std::optional<MessageInitiation> CreateInitiation(const StaticIdentity &local,
                                                      std::uint32_t localIndex, Tai64n now);
    // Requires createdInitiation and msg.receiver == LocalIndex().
    [[nodiscard]] bool ConsumeResponse(const StaticIdentity &local, const MessageResponse &msg);

    // Applies the per-peer rules to an opened initiation: it must be from this peer,
    // its timestamp later than the last accepted one, and not within
    // kHandshakeInitiationRate of the previous accepted initiation.
    [[nodiscard]] AcceptResult AcceptInitiation(const OpenedInitiation &init, Time now);
    // Requires consumedInitiation.
    std::optional<MessageResponse> CreateResponse(std::uint32_t localIndex);

    // Requires consumedResponse (initiator) or createdResponse (responder).
    KeypairPtr BeginSession(Time now);

  private:
    HandshakeState state_ = HandshakeState::zeroed; // changed only by setState
    void setState(HandshakeState s) { state_ = s; }

    PublicKey remoteStatic_{};
    bool staticStaticOk_ = false; // false: remote key is a low-order point
    crypto::Secret<32> precomputedStaticStatic_;
    PresharedKey presharedKey_;
    HashValue hash_{};
    ChainKey chainKey_;
    PrivateKey localEphemeral_;
    PublicKey remoteEphemeral_{};
    std::uint32_t localIndex_ = 0;
    std::uint32_t remoteIndex_ = 0;
    Tai64n lastTimestamp_;
    std::optional<Time> lastInitiationConsumed_;
};

} // namespace oxa::wireguard
