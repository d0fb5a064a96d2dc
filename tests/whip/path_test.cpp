#include "whip/path.h"

#include <gtest/gtest.h>

namespace oxa::whip {
namespace {

std::uint16_t word(std::initializer_list<Status> parts) {
    std::uint32_t w = 0;
    for (Status s : parts)
        w = WithStatus(w, s);
    return static_cast<std::uint16_t>(w);
}

TEST(PathState, FollowsWhatCarriesThePacketsNow) {
    struct Case {
        PathFacts facts;
        PathState want;
    };
    const Status open{word({StatusSignalOpen, StatusPCConnected, StatusDCOpen})};
    const Case cases[] = {
        {{}, PathState::idle},
        {{Status{word({StatusSignalStarted})}}, PathState::signalling},
        {{Status{word({StatusSignalHandshake})}}, PathState::signalling},
        // The WebSocket carries packets while the peer connection is still being set up.
        {{Status{word({StatusSignalOpen, StatusPCNew, StatusDCPending})}, false, true, true},
         PathState::websocket},
        // Without the WebSocket (the peer disabled it) nothing carries them yet.
        {{Status{word({StatusSignalOpen, StatusPCNew, StatusDCPending})}, false, false, true},
         PathState::connecting},
        {{open, true, false, true, false}, PathState::direct},
        {{open, true, false, true, true}, PathState::relayed},
        // A channel open on an old connection wins over a new exchange's dialling.
        {{Status{word({StatusSignalStarted, StatusDCOpen})}, true}, PathState::direct},
        {{Status{word({StatusSignalClosed, StatusPCFailed})}}, PathState::failed},
        {{Status{word({StatusSignalClosed})}, false, false, false, false, true}, PathState::failed},
        // A failed attempt leaves the WebSocket carrying the packets until the next one.
        {{Status{word({StatusSignalOpen, StatusPCFailed})}, false, true, false, false, true},
         PathState::websocket},
        {{Status{word({StatusSignalClosed, StatusPCClosed, StatusDCClosed})}}, PathState::idle},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PathStateName(DerivePathState(c.facts)), PathStateName(c.want))
            << "status word " << c.facts.status.Word();
}

} // namespace
} // namespace oxa::whip
