/*
 * Turns a session's shared state into a report of its path. DescribePath loads the facts,
 * DerivePathState ranks them so that the first to hold decides the state, and DescribePath then
 * picks the reason to show. The loads are separate, so a report on a changing session can mix two
 * moments.
 */
#include "whip/path.h"

namespace oxa::whip {

std::string_view PathStateName(PathState s) {
    switch (s) {
    case PathState::idle:
        return "idle";
    case PathState::signalling:
        return "signalling";
    case PathState::websocket:
        return "websocket";
    case PathState::connecting:
        return "connecting";
    case PathState::direct:
        return "direct";
    case PathState::relayed:
        return "relayed";
    case PathState::failed:
        return "failed";
    }
    return "idle";
}

PathState DerivePathState(const PathFacts &f) {
    if (f.channelOpen)
        return f.relayed ? PathState::relayed : PathState::direct;
    // The signalling group holds one value at a time: these two mean an exchange is under
    // way and has no transport yet.
    const std::uint16_t signal = f.status.Word() & 0x00F;
    // Tested before the WebSocket, so a new exchange reads as signalling even while a connection
    // is still stored.
    if (signal == StatusSignalStarted.Word() || signal == StatusSignalHandshake.Word())
        return PathState::signalling;
    if (f.webSocket)
        return PathState::websocket;
    if (f.pcLive)
        return PathState::connecting;
    if (f.failed || (f.status.Word() & 0x0F0) == StatusPCFailed.Word())
        return PathState::failed;
    return PathState::idle;
}

PathReport DescribePath(const SessionState &s) {
    PathReport r;
    PathFacts f;
    f.status = s.Status();
    // Held to the end, so that the send drops come from the same channel that was judged open.
    auto dc = s.dc.load();
    f.channelOpen = dc != nullptr;
    f.webSocket = s.conn.load() != nullptr;
    if (auto pc = s.pc.load()) {
        const webrtc::PeerConnectionState st = pc->ConnectionState();
        f.pcLive =
            st != webrtc::PeerConnectionState::Failed && st != webrtc::PeerConnectionState::Closed;
        r.path = pc->Path();
    }
    const auto isRelay = [](const std::optional<webrtc::PathEnd> &e) {
        return e && e->type == "relay";
    };
    // An end that is not known counts as no relay: an open channel without a known pair reads as
    // direct.
    f.relayed = isRelay(r.path.local) || isRelay(r.path.remote);
    auto failure = s.failure.load();
    f.failed = failure != nullptr;
    r.state = DerivePathState(f);
    // A stored failure is also given while signalling or on the WebSocket; only an open channel
    // hides it.
    if (r.state == PathState::relayed)
        r.why = r.path.why;
    else if (failure && r.state != PathState::direct)
        r.why = *failure;
    r.setup = s.timeline.Steps();
    r.receiveDrops = s.receiveDrops.load(std::memory_order_relaxed);
    if (dc)
        r.sendDrops = dc->Drops();
    return r;
}

} // namespace oxa::whip
