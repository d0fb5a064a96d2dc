#pragma once
// The path report: for every configured peer, how its packets travel now (the state, the
// selected candidate pair and why, the round-trip time), how fast, what was dropped, and
// when each step of the last connection's setup happened.
#include "base/json.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace oxa::vpn::config {

// Milliseconds with a fraction: a path on one host takes well under one.
struct Millis {
    double v = 0;
};

} // namespace oxa::vpn::config

// A JSON number with up to three fraction digits, trailing zeros dropped; written only.
template <> struct oxa::base::json::Codec<oxa::vpn::config::Millis> {
    static std::string TypeName() { return "float64"; }
    static void Write(Writer &w, const oxa::vpn::config::Millis &m);
    static Error Read(const Node &n, oxa::vpn::config::Millis &m, const Where &at);
};

namespace oxa::vpn::config {

// One end of the selected pair.
struct PathCandidate {
    std::string Type;    // host, srflx, prflx, relay
    std::string Address; // as the status report writes an endpoint
    std::string Relay;   // a local relay: the transport to its TURN server (udp, tcp, tls)
    std::string Server;  // a local relay: the TURN server's URL

    static void DescribeJson(base::json::Table<PathCandidate> &t) {
        t.Name("PathCandidate")
            .Field("Type", &PathCandidate::Type)
            .Field("Address", &PathCandidate::Address)
            .Field("Relay", &PathCandidate::Relay)
            .Field("Server", &PathCandidate::Server);
    }
};

// Packets lost inside this node, by reason, on the current connection.
struct PathDrops {
    std::uint64_t SendNotOpen = 0;   // sent while the data channel was not open
    std::uint64_t SendTooLarge = 0;  // over the peer's message size limit
    std::uint64_t SendWaitedOut = 0; // the channel's send queue did not drain in time
    std::uint64_t SendRefused = 0;   // refused by the SCTP association
    std::uint64_t ReceiveFull = 0;   // received while the engine's queue was full

    static void DescribeJson(base::json::Table<PathDrops> &t) {
        t.Name("PathDrops")
            .Field("SendNotOpen", &PathDrops::SendNotOpen)
            .Field("SendTooLarge", &PathDrops::SendTooLarge)
            .Field("SendWaitedOut", &PathDrops::SendWaitedOut)
            .Field("SendRefused", &PathDrops::SendRefused)
            .Field("ReceiveFull", &PathDrops::ReceiveFull);
    }
};

// A setup step and its time since the setup began.
struct PathStep {
    std::string Step;
    Millis At;

    static void DescribeJson(base::json::Table<PathStep> &t) {
        t.Name("PathStep").Field("Step", &PathStep::Step).Field("At", &PathStep::At);
    }
};

struct PeerPath {
    std::string Name;
    std::string Pubkey;
    std::string State = "idle"; // idle signalling websocket connecting direct relayed failed
    std::optional<PathCandidate> Local, Remote;
    std::string Why;
    std::optional<Millis> RTT;
    std::string RTTSource; // "ice" or "sctp"
    // Bytes per second over the last few seconds; null until two readings are apart.
    std::optional<std::int64_t> ReceiveRate, TransmitRate;
    PathDrops Drops;
    std::vector<PathStep> Setup;

    static void DescribeJson(base::json::Table<PeerPath> &t) {
        t.Name("PeerPath")
            .Field("Name", &PeerPath::Name)
            .Field("Pubkey", &PeerPath::Pubkey)
            .Field("State", &PeerPath::State)
            .Field("Local", &PeerPath::Local)
            .Field("Remote", &PeerPath::Remote)
            .Field("Why", &PeerPath::Why)
            .Field("RTT", &PeerPath::RTT)
            .Field("RTTSource", &PeerPath::RTTSource)
            .Field("ReceiveRate", &PeerPath::ReceiveRate)
            .Field("TransmitRate", &PeerPath::TransmitRate)
            .Field("Drops", &PeerPath::Drops)
            .Field("Setup", &PeerPath::Setup);
    }
};

// Rates from byte counters read whenever a report is made: each peer keeps a ring of
// readings at least kRateSpacing apart, and a rate spans from the oldest one kept to now.
// No timer: a report nobody reads costs nothing.
class RateMeter {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kRateSamples = 5; // the last five seconds or so
    static constexpr auto kRateSpacing = std::chrono::seconds(1);

    struct Rates {
        std::optional<std::int64_t> receive, transmit; // bytes per second
    };
    // The counters of the peer `key` at `now`. A counter that went back (a new engine)
    // starts the peer's ring again.
    Rates Read(const std::string &key, Clock::time_point now, std::int64_t rx, std::int64_t tx);
    // Forgets the peers not in keys (removed from the configuration), so that peers coming
    // and going cannot grow the table.
    void Keep(const std::vector<std::string> &keys);

  private:
    struct Sample {
        Clock::time_point at;
        std::int64_t rx, tx;
    };
    std::mutex mu_; // guards rings_
    std::map<std::string, std::deque<Sample>> rings_;
};

} // namespace oxa::vpn::config
