#pragma once
// Drives a TURN allocation by hand (benchmarks, fuzz targets): the server's answers need
// the transaction id of the request the allocation sent last.
#include "webrtc/ice/turn_allocation.h"

#include <optional>
#include <variant>

namespace oxa::testing {

// Takes the allocation's pending actions; the id of the last STUN request among them.
inline std::optional<webrtc::ice::stun::TransactionId> LastRequest(webrtc::ice::TurnAllocation &a) {
    std::optional<webrtc::ice::stun::TransactionId> id;
    for (auto &act : a.TakeActions())
        if (auto *t = std::get_if<webrtc::ice::TurnAllocation::Transmit>(&act); t && t->transaction)
            id = t->transaction;
    return id;
}

} // namespace oxa::testing
