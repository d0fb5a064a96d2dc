/*
 * Runs both roles of the WireGuard handshake up to the transport keys. An initiator calls
 * CreateInitiation, ConsumeResponse and BeginSession; a responder calls OpenInitiation,
 * AcceptInitiation, CreateResponse and BeginSession, with state_ enforcing the order from one step
 * to the next. Both ends feed the same values in the same order into a running hash, which is the
 * associated data of each sealed field, and a chaining key, from which the keys come. Reordering a
 * mix on one side alone makes the next open fail. Steps that can fail midway work on local copies
 * and store them only on success.
 */
#include "wireguard/noise.h"

#include "crypto/aead.h"

namespace oxa::wireguard {
namespace {

using crypto::Secret;

// The handshake AEAD always uses counter 0: every key is used exactly once (§5.4).
void seal(const Secret<32> &key, std::span<const std::uint8_t> plain, const HashValue &ad,
          std::span<std::uint8_t> out) {
    crypto::ThreadChaChaPoly().Seal(key, 0, plain, ad, out);
}
[[nodiscard]] bool open(const Secret<32> &key, std::span<const std::uint8_t> sealed,
                        const HashValue &ad, std::span<std::uint8_t> out) {
    return crypto::ThreadChaChaPoly().Open(key, 0, sealed, ad, out);
}

// (c, k) = KDF2(c, input)
void kdf2(ChainKey &c, Secret<32> &k, std::span<const std::uint8_t> input) {
    // c is both the input key and the first output, so the old chaining key is gone after the
    // call.
    Kdf2(c.span(), k.span(), c.span(), input);
}

} // namespace

const HashValue &InitialChainKey() {
    static const HashValue v = crypto::Hash({crypto::AsBytes(kConstruction)});
    return v;
}

const HashValue &InitialHash() {
    static const HashValue v = crypto::Hash({InitialChainKey(), crypto::AsBytes(kIdentifier)});
    return v;
}

void MixHash(HashValue &h, std::span<const std::uint8_t> data) {
    crypto::Hash(h, {h, data});
}

void MixKey(ChainKey &c, std::span<const std::uint8_t> data) {
    Kdf1(c.span(), c.span(), data);
}

StaticIdentity StaticIdentity::FromPrivate(const PrivateKey &k) {
    StaticIdentity id;
    id.privateKey = k;
    // When IsZero holds, no public key is derived and set stays false, which the handshake
    // functions test before using the identity.
    id.set = !k.IsZero();
    if (id.set)
        id.publicKey = crypto::PublicKeyOf(k);
    return id;
}

// Needs no Handshake, because the sender's identity is known only once its static key has been
// decrypted. The result carries the hash and chaining key forward, so AcceptInitiation can
// continue without repeating the key agreements.
std::optional<OpenedInitiation> OpenInitiation(const StaticIdentity &local,
                                               const MessageInitiation &msg) {
    if (!local.set)
        return std::nullopt;
    OpenedInitiation r;
    r.hash = InitialHash();
    MixHash(r.hash, local.publicKey);
    MixHash(r.hash, msg.ephemeral);
    std::copy(InitialChainKey().begin(), InitialChainKey().end(), r.chainKey.bytes().begin());
    MixKey(r.chainKey, msg.ephemeral);

    Secret<32> dh, key;
    if (!crypto::X25519(dh, local.privateKey, msg.ephemeral))
        return std::nullopt; // es
    kdf2(r.chainKey, key, dh.span());
    if (!open(key, msg.encryptedStatic, r.hash, r.remoteStatic))
        return std::nullopt;
    // The ciphertext is mixed in only after opening, since the sender sealed it under the hash as
    // it stood before. The same holds for the timestamp below.
    MixHash(r.hash, msg.encryptedStatic);

    if (!crypto::X25519(dh, local.privateKey, r.remoteStatic))
        return std::nullopt; // ss
    kdf2(r.chainKey, key, dh.span());
    if (!open(key, msg.encryptedTimestamp, r.hash, r.timestamp.bytes))
        return std::nullopt;
    MixHash(r.hash, msg.encryptedTimestamp);

    r.sender = msg.sender;
    r.remoteEphemeral = msg.ephemeral;
    return r;
}

Handshake::Handshake(const StaticIdentity &local, const PublicKey &remoteStatic)
    : remoteStatic_(remoteStatic) {
    SetLocal(local);
}

// Computes the static-static secret once, so CreateInitiation need not repeat that key agreement.
// On failure staticStaticOk_ blocks both creating and accepting initiations. Clear then drops any
// handshake in progress, which was tied to the previous identity.
void Handshake::SetLocal(const StaticIdentity &local) {
    staticStaticOk_ =
        local.set && crypto::X25519(precomputedStaticStatic_, local.privateKey, remoteStatic_);
    Clear();
}

// Erases only the handshake in progress. lastTimestamp_ and lastInitiationConsumed_ are kept, so
// replay and rate checks still hold after a session begins or the identity changes.
void Handshake::Clear() {
    setState(HandshakeState::zeroed);
    crypto::Wipe(hash_.data(), hash_.size());
    chainKey_.Clear();
    localEphemeral_.Clear();
    remoteEphemeral_ = {};
    localIndex_ = 0;
    remoteIndex_ = 0;
}

std::optional<MessageInitiation> Handshake::CreateInitiation(const StaticIdentity &local,
                                                             std::uint32_t localIndex, Tai64n now) {
    if (!local.set || !staticStaticOk_)
        return std::nullopt;
    MessageInitiation msg;
    HashValue hash = InitialHash();
    ChainKey chain;
    std::copy(InitialChainKey().begin(), InitialChainKey().end(), chain.bytes().begin());
    MixHash(hash, remoteStatic_);

    PrivateKey ephemeral = crypto::GeneratePrivateKey();
    msg.ephemeral = crypto::PublicKeyOf(ephemeral);
    MixKey(chain, msg.ephemeral);
    MixHash(hash, msg.ephemeral);

    Secret<32> dh, key;
    if (!crypto::X25519(dh, ephemeral, remoteStatic_))
        return std::nullopt; // es
    kdf2(chain, key, dh.span());
    seal(key, local.publicKey, hash, msg.encryptedStatic);
    MixHash(hash, msg.encryptedStatic);

    kdf2(chain, key, precomputedStaticStatic_.span()); // ss
    seal(key, now.bytes, hash, msg.encryptedTimestamp);
    MixHash(hash, msg.encryptedTimestamp);

    // Both MACs are still zero in the returned message. The ephemeral private key is kept because
    // ConsumeResponse needs it for the ee step.
    msg.sender = localIndex;
    hash_ = hash;
    chainKey_ = chain;
    localEphemeral_ = ephemeral;
    localIndex_ = localIndex;
    remoteIndex_ = 0;
    setState(HandshakeState::createdInitiation);
    return msg;
}

AcceptResult Handshake::AcceptInitiation(const OpenedInitiation &init, Time now) {
    if (!staticStaticOk_)
        return AcceptResult::noKey;
    if (init.remoteStatic != remoteStatic_)
        return AcceptResult::wrongPeer;
    // The timestamp must be strictly newer, so an exact resend is a replay. Every rejection
    // returns before any member is written, leaving a handshake in progress untouched.
    if (!(init.timestamp > lastTimestamp_))
        return AcceptResult::replay;
    // The interval runs from the last accepted initiation, as rejected ones do not update the
    // time. The first initiation has nothing to compare with and skips this test.
    if (lastInitiationConsumed_ && now - *lastInitiationConsumed_ < kHandshakeInitiationRate)
        return AcceptResult::flood;
    hash_ = init.hash;
    chainKey_ = init.chainKey;
    remoteEphemeral_ = init.remoteEphemeral;
    remoteIndex_ = init.sender;
    // Accepting discards any initiation of our own that was waiting for a response: its ephemeral
    // key goes, and the new state makes ConsumeResponse refuse the answer.
    localEphemeral_.Clear();
    localIndex_ = 0;
    lastTimestamp_ = init.timestamp;
    lastInitiationConsumed_ = now;
    setState(HandshakeState::consumedInitiation);
    return AcceptResult::accepted;
}

std::optional<MessageResponse> Handshake::CreateResponse(std::uint32_t localIndex) {
    if (state_ != HandshakeState::consumedInitiation)
        return std::nullopt;
    MessageResponse msg;
    HashValue hash = hash_;
    ChainKey chain = chainKey_;

    // This private key stays local, since both agreements that need it happen in this call.
    PrivateKey ephemeral = crypto::GeneratePrivateKey();
    msg.ephemeral = crypto::PublicKeyOf(ephemeral);
    MixKey(chain, msg.ephemeral);
    MixHash(hash, msg.ephemeral);

    Secret<32> dh, tau, key;
    if (!crypto::X25519(dh, ephemeral, remoteEphemeral_))
        return std::nullopt; // ee
    MixKey(chain, dh.span());
    if (!crypto::X25519(dh, ephemeral, remoteStatic_))
        return std::nullopt; // se
    MixKey(chain, dh.span());
    Kdf3(chain.span(), tau.span(), key.span(), chain.span(), presharedKey_.span()); // psk
    MixHash(hash, tau.span());
    // The plaintext is empty, so the output is just a 16-byte tag. It proves that both sides
    // reached the same hash and keys, including the preshared key.
    seal(key, {}, hash, msg.encryptedNothing);
    MixHash(hash, msg.encryptedNothing);

    msg.sender = localIndex;
    msg.receiver = remoteIndex_;
    hash_ = hash;
    chainKey_ = chain;
    localIndex_ = localIndex;
    setState(HandshakeState::createdResponse);
    return msg;
}

// Mirrors CreateResponse with the private and public halves exchanged. A response that fails to
// open changes no member, so a forged one cannot stop the genuine response from being accepted
// later.
bool Handshake::ConsumeResponse(const StaticIdentity &local, const MessageResponse &msg) {
    if (state_ != HandshakeState::createdInitiation || msg.receiver != localIndex_ || !local.set)
        return false;
    HashValue hash = hash_;
    ChainKey chain = chainKey_;
    MixKey(chain, msg.ephemeral);
    MixHash(hash, msg.ephemeral);

    Secret<32> dh, tau, key;
    if (!crypto::X25519(dh, localEphemeral_, msg.ephemeral))
        return false; // ee
    MixKey(chain, dh.span());
    if (!crypto::X25519(dh, local.privateKey, msg.ephemeral))
        return false; // se
    MixKey(chain, dh.span());
    Kdf3(chain.span(), tau.span(), key.span(), chain.span(), presharedKey_.span()); // psk
    MixHash(hash, tau.span());
    std::array<std::uint8_t, 0> nothing{};
    if (!open(key, msg.encryptedNothing, hash, nothing))
        return false;
    MixHash(hash, msg.encryptedNothing);

    hash_ = hash;
    chainKey_ = chain;
    remoteEphemeral_ = msg.ephemeral;
    remoteIndex_ = msg.sender;
    localEphemeral_.Clear();
    setState(HandshakeState::consumedResponse);
    return true;
}

// Returns null unless the handshake has finished in either role. The initiator's send key is the
// responder's receive key, so the first KDF output goes to send on one side and to receive on the
// other.
KeypairPtr Handshake::BeginSession(Time now) {
    const bool initiator = state_ == HandshakeState::consumedResponse;
    if (!initiator && state_ != HandshakeState::createdResponse)
        return nullptr;
    auto kp = std::make_shared<Keypair>();
    // (T_send_i, T_recv_i) = KDF2(C, ε); the responder's are the same two, swapped.
    if (initiator)
        Kdf2(kp->send.span(), kp->receive.span(), chainKey_.span(), {});
    else
        Kdf2(kp->receive.span(), kp->send.span(), chainKey_.span(), {});
    kp->created = now;
    kp->isInitiator = initiator;
    kp->localIndex = localIndex_;
    kp->remoteIndex = remoteIndex_;
    // Must follow the copying of the indices and the key derivation, as it wipes their sources. It
    // also resets the state, so a second call returns null and one handshake yields one keypair.
    Clear();
    return kp;
}

} // namespace oxa::wireguard
