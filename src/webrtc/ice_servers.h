#pragma once
// The ICE part of a peer connection's configuration: which servers it asks and which
// candidates it may use. The stack's API takes it and the ICE agent runs on it, so it
// stands apart from both.
#include <string>
#include <vector>

namespace oxa::webrtc {

// RTCIceTransportPolicy: "all" or "relay" (only relayed local candidates are gathered and
// used; remote candidates of every type are still paired).
enum class ICETransportPolicy { All, Relay };

// RTCIceServer with a password credential.
struct ICEServer {
    std::vector<std::string> urls; // "stun:host:port", "turn:host:port?transport=tcp", "turns:..."
    std::string username;
    std::string credential;
    bool operator==(const ICEServer &) const = default;
};

} // namespace oxa::webrtc
