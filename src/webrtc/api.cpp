/*
 * Maps each peer connection state to a fixed lower-case name, returned as a view of a string
 * literal, so it stays valid throughout.
 */
#include "webrtc/api.h"

namespace oxa::webrtc {

std::string_view StateName(PeerConnectionState s) {
    switch (s) {
    case PeerConnectionState::New:
        return "new";
    case PeerConnectionState::Connecting:
        return "connecting";
    case PeerConnectionState::Connected:
        return "connected";
    case PeerConnectionState::Disconnected:
        return "disconnected";
    case PeerConnectionState::Failed:
        return "failed";
    case PeerConnectionState::Closed:
        return "closed";
    }
    // Reached only by a value matching no enumerator.
    return "unknown";
}

} // namespace oxa::webrtc
