#pragma once
// ICE server URLs (RFC 7064 stun:/stuns:, RFC 7065 turn:/turns:) as peer connections get
// them: "scheme:host[:port][?transport=udp|tcp]".
#include "base/error.h"

#include <cstdint>
#include <string>

namespace oxa::webrtc::ice {

struct IceUrl {
    enum class Scheme { stun, stuns, turn, turns } scheme = Scheme::stun;
    std::string host; // without brackets
    std::uint16_t port = 3478;
    bool tcp = false; // ?transport=tcp, or turns:
};

constexpr std::uint16_t kStunPort = 3478;  // RFC 8489 §18.6
constexpr std::uint16_t kStunsPort = 5349; // RFC 8489 §18.6

base::Result<IceUrl> ParseIceUrl(const std::string &url);

} // namespace oxa::webrtc::ice
