#pragma once
// What `oxactl up` and `oxactl status` show: the node and one row per peer, built from the
// status and path reports, and rendered as plain text (rows in, text out) so the terminal
// is only the place it is drawn.
#include "base/error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::ctl {

struct PeerRow {
    std::string name, state, endpoint;
    std::string why;                            // why relayed or failed; empty otherwise
    std::optional<std::int64_t> handshakeAge;   // seconds; none: never
    std::optional<std::int64_t> rxRate, txRate; // bytes per second; none: not measured yet
    std::optional<double> rttMs;
};

struct NodeView {
    std::string name, pubkey;
    bool running = false;
    std::vector<std::string> addresses;
    std::vector<std::string> linkers; // "ADDRESS STATE"
    std::vector<PeerRow> peers;
};

// The view from the bodies of GET status and GET paths, handshake ages taken at `now`.
base::Result<NodeView> BuildView(std::string_view status, std::string_view paths,
                                 std::chrono::system_clock::time_point now);

// The header lines, then a column-aligned row per peer, a "why" line under a relayed or
// failed one; every line ends with a newline.
std::string RenderTable(const NodeView &v);

std::string FormatRate(std::optional<std::int64_t> bytesPerSecond); // "1.5 MiB/s", "-"
std::string FormatAge(std::optional<std::int64_t> seconds);         // "3 s ago", "never"

// Seconds since the epoch of an RFC 3339 time; none for the zero time (year 1) or text that
// is not one.
std::optional<std::int64_t> ParseRFC3339(std::string_view t);

} // namespace oxa::ctl
