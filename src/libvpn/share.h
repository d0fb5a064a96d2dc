#pragma once
// Share codes: a Peer record sealed for one recipient, as one line of URL-safe text:
// "peer://" sender public key "/" ciphertext "#" nonce, each URL-safe Base64 unpadded.
// The key stream is ChaCha20 (RFC 8439) under the X25519 shared secret; there is no
// authentication tag, so a wrong key or tampering shows only as undecodable JSON.
#include "base/error.h"
#include "config/config.h"

#include <string>
#include <string_view>

namespace oxa::libvpn {

// ownKey: this node's private key (standard Base64); recipient: its public key.
base::Result<std::string> shareEncode(std::string_view ownKey, std::string_view recipient,
                                      const config::Peer &p);
// Reads a code made for ownKey's public key; the peer must pass checkPeerTry.
base::Result<config::Peer> shareDecode(std::string_view ownKey, std::string_view code);

} // namespace oxa::libvpn
