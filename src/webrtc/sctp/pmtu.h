#pragma once
// Packetization Layer Path MTU Discovery for the association (RFC 8899, its SCTP form in
// §6.2.1): the DTLS path starts at a size every path carries, then probes a short ladder of
// larger SCTP packet sizes with padded HEARTBEATs, and keeps confirming the size it uses.
// A data channel that never retransmits would otherwise not notice a path that stops
// carrying large packets: three lost confirmations fall back to the base size and a new
// search starts after the raise timer. I/O-free: driven with the current time; the driver
// sends the probes it is handed and applies Mtu() to usrsctp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace oxa::webrtc::sctp {

// RFC 8899 §5.1.2 MAX_PROBES.
inline constexpr int kMaxProbes = 3;
// The largest UDP payload of an Ethernet path (IP MTU 1500) over IPv6: 1500 - 40 - 8.
inline constexpr std::size_t kEthernetUdpPayload = 1452;
// What a relayed pair adds between us and the TURN server, at worst a Send indication:
// STUN header 20, XOR-PEER-ADDRESS for IPv6 24, DATA header 4, padding up to 4
// (RFC 8656 §10.1). Always reserved, since the selected pair may move onto a relay.
inline constexpr std::size_t kTurnOverhead = 52;
// IPv6 and UDP headers, the worse of the two IP versions.
inline constexpr std::size_t kIpUdpHeaders = 48;

struct PmtuTimers {
    // RFC 8899 §5.1.1 PROBE_TIMER: no smaller than 1 s; heartbeats are answered at once, and
    // a slow search leaves the channel splitting every full-size message meanwhile.
    std::chrono::steady_clock::duration probe = std::chrono::seconds(1);
    // Between confirmations of the size in use. RFC 8899's 600 s suits transports that see
    // their own losses; a channel without retransmission sees none, so this plus three
    // probe timers bounds how long a path that shrank loses large packets. Kept below the
    // association's stall limit, which such a loss of fragments would otherwise trip.
    std::chrono::steady_clock::duration confirm = std::chrono::seconds(5);
    // RFC 8899 §5.1.1 PMTU_RAISE_TIMER: a search for a larger size after a fall-back or a
    // search that ended below the top of the ladder.
    std::chrono::steady_clock::duration raise = std::chrono::seconds(600);
};

// The SCTP packet sizes to search, ascending, above base and at most the largest an
// Ethernet path allows: IP MTUs met behind tunnels (1400), PPPoE (1492) and on Ethernet
// (1500), less IP/UDP, TURN and the DTLS record overhead (the link MTU minus base).
std::vector<std::size_t> PmtuLadder(std::size_t base, std::size_t linkMtu);

class PathMtuDiscovery {
  public:
    using Clock = std::chrono::steady_clock;
    enum class State {
        idle,           // not started: the base size is in use
        searching,      // probing the next size up the ladder
        searchComplete, // a size is in use and confirmed from time to time
        fellBack,       // confirmations were lost; at base until the raise timer
    };
    struct Probe {
        std::size_t size;
        std::uint64_t nonce;
    };

    // base: the size every path carries (what the DTLS link MTU leaves); ladder from
    // PmtuLadder; nonces: a fresh unpredictable value per probe.
    PathMtuDiscovery(std::size_t base, std::vector<std::size_t> ladder, PmtuTimers timers,
                     std::function<std::uint64_t()> nonces);

    void Start(Clock::time_point now);
    // The probe to send now, if one is due; lost probes are counted here.
    std::optional<Probe> Poll(Clock::time_point now);
    // A HEARTBEAT ACK echoing one of our probes; false (and ignored) unless it answers a
    // probe of the size now under test.
    bool OnAck(std::uint64_t nonce, std::size_t size, Clock::time_point now);

    // The SCTP packet size to use.
    std::size_t Mtu() const { return mtu_; }
    State state() const { return state_; }
    // When Poll has something to do next; none while idle.
    std::optional<Clock::time_point> NextDeadline() const;

  private:
    void probeNext(Clock::time_point now, std::size_t rung);
    void complete(Clock::time_point now);

    std::size_t base_, mtu_;
    std::vector<std::size_t> ladder_;
    PmtuTimers timers_;
    std::function<std::uint64_t()> nonces_;
    State state_ = State::idle;
    std::size_t rung_ = 0;                   // ladder index under test while searching
    std::size_t probedSize_ = 0;             // the size the outstanding probes carry
    std::vector<std::uint64_t> outstanding_; // nonces of this size's probes, at most kMaxProbes
    Clock::time_point deadline_{};
    std::optional<Clock::time_point> raiseAt_;
};

} // namespace oxa::webrtc::sctp
