#pragma once
// A session's path as the user sees it: which state it is in, the pair its data channel
// rides and why, the setup's timeline and the packets dropped on the way.
#include "webrtc/api.h"
#include "whip/session.h"
#include "whip/status.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxa::whip {

enum class PathState {
    idle,       // no setup has begun, or the last one ended cleanly
    signalling, // dialling, or waiting for the handshake's reply
    websocket,  // packets ride the signalling WebSocket
    connecting, // a peer connection is being set up and nothing carries packets yet
    direct,     // the data channel is open on a pair without a relay
    relayed,    // the data channel is open on a pair through a TURN relay
    failed,     // the latest setup failed and nothing carries packets
};
std::string_view PathStateName(PathState s);

// What the state is read from.
struct PathFacts {
    Status status;
    bool channelOpen = false; // the data channel is open
    bool webSocket = false;   // packets may ride the WebSocket
    bool pcLive = false;      // a peer connection exists and has not failed or closed
    bool relayed = false;     // its selected pair has a relay at either end
    bool failed = false;      // the latest setup failed
};
PathState DerivePathState(const PathFacts &f);

struct PathReport {
    PathState state = PathState::idle;
    webrtc::PathInfo path; // of the current peer connection
    // Why the path is relayed, or why the latest setup failed; empty otherwise.
    std::string why;
    std::vector<std::pair<std::string_view, double>> setup; // step, milliseconds since start
    std::uint64_t receiveDrops = 0;
    webrtc::SendDrops sendDrops; // of the open data channel
};

// Asks the session's peer connection (waits on its stack), so never on the stack's thread.
PathReport DescribePath(const SessionState &s);

} // namespace oxa::whip
