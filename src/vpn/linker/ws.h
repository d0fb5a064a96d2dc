#pragma once
// The WebSocket linker's pacing, for tests that cannot wait a second per attempt.
#include "relay/client/client.h"
#include "vpn/linker/linker.h"

#include <chrono>

namespace oxa::vpn::linker {

// Pause between one attempt's end and the next: a relay that is down, refuses or drops the
// link is tried again once a second.
inline constexpr std::chrono::milliseconds kRetryWait{1000};
// Refusals in a row without a working link in between that a run bears; the next one ends
// it (the relay is not going to change its mind about these credentials).
inline constexpr int kMaxRefusals = 60;

struct WSPacing {
    std::chrono::milliseconds retryWait = kRetryWait;
    std::chrono::milliseconds handshakeTimeout = relay::client::kHandshakeTimeout;
};

std::shared_ptr<Linker> NewWS(std::string link, std::string endpoint,
                              std::shared_ptr<httpx::ConnHandler> h, WSPacing pacing);

} // namespace oxa::vpn::linker
