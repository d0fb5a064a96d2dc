#pragma once
// The client side of one TURN allocation (RFC 8656) as a state machine without I/O: it is
// fed the server's messages and the current time and answers with messages to transmit
// and events. The driver (turn_client) owns the connection and the timer.
#include "base/error.h"
#include "webrtc/ice/stun.h"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace oxa::webrtc::ice {

class TurnAllocation {
  public:
    using Clock = std::chrono::steady_clock;
    using Time = Clock::time_point;
    using Endpoint = boost::asio::ip::udp::endpoint;

    struct Settings {
        std::string username, password;
        // TCP/TLS to the server: no retransmissions, ChannelData padded (RFC 8656 §12.5).
        bool stream = false;
        // Bind a channel to each peer after its first datagram; off keeps every datagram
        // in Send/Data indications.
        bool bindChannels = true;
        // RFC 8489 §6.2.1: RTO, Rc and Rm over UDP; Ti over streams. With the defaults a
        // request is given up 39.5 s after it was first sent either way.
        std::chrono::milliseconds rto{500};
        int maxTransmits = 7;
        int lastWaitRtos = 16;
        std::chrono::milliseconds streamTimeout{39500};
    };

    // Bounds, each with its reason.
    // Peer addresses with a permission: an ICE agent pairs the relay candidate with each
    // remote candidate, and a peer connection has a few dozen at most.
    static constexpr std::size_t kMaxPeers = 128;
    // Datagrams held per peer address while its permission is being created; ICE checks
    // are retransmitted by the agent anyway.
    static constexpr std::size_t kQueuedPerPeer = 8;
    // Requests in flight: a permission and a channel per peer, plus the allocation's own.
    static constexpr std::size_t kMaxTransactions = 2 * kMaxPeers + 4;
    // 438 answers in a row to one request before the server is taken as broken.
    static constexpr int kStaleNonceRetries = 3;

    // RFC 8656 §9: permissions last 300 s, refreshed a minute early.
    static constexpr std::chrono::seconds kPermissionRefresh{240};
    // RFC 8656 §12: channel bindings last 600 s, refreshed a minute early.
    static constexpr std::chrono::seconds kChannelRefresh{540};
    // RFC 8656 §7.2: 600 s unless the server says otherwise; refreshed this long before
    // the end (or half-way through a shorter lifetime).
    static constexpr std::chrono::seconds kRefreshMargin{60};

    // What the driver must do, in order.
    struct Transmit {
        std::vector<std::uint8_t> bytes;
        // For requests: responses carry this id (the UDP mux routes them by it).
        std::optional<stun::TransactionId> transaction;
    };
    // A transaction ended; its response route can go.
    struct Forget {
        stun::TransactionId transaction;
    };
    struct Allocated {
        Endpoint relayed, mapped;
    };
    struct Deliver {
        Endpoint peer;
        std::vector<std::uint8_t> data;
    };
    // The allocation is lost (or was never made); nothing more follows.
    struct Failed {
        base::Error err;
    };
    // The answer to Close: null error when the server released the allocation.
    struct Deallocated {
        base::Error err;
    };
    using Action = std::variant<Transmit, Forget, Allocated, Deliver, Failed, Deallocated>;

    enum class State {
        created,
        requestedAllocation,
        allocated,
        requestedDeallocation,
        deallocated,
        failed,
    };

    explicit TurnAllocation(Settings s);

    void Start(Time now);
    // A STUN message from the server (a response, or a Data indication).
    void OnStun(std::span<const std::uint8_t> raw, Time now);
    struct Delivery {
        Endpoint peer;
        std::span<const std::uint8_t> data; // inside the ChannelData given
    };
    // A ChannelData message from the server: the peer and payload for a known channel.
    std::optional<Delivery> OnChannelData(std::span<const std::uint8_t> raw);
    // One datagram to a peer: queued while its permission is made, then in ChannelData
    // or a Send indication. Dropped unless allocated.
    void SendTo(const Endpoint &peer, std::span<const std::uint8_t> data, Time now);
    // Retransmissions, timeouts and refreshes due by now.
    void OnTimer(Time now);
    // Refreshes the allocation now (unless a refresh is in flight): whoever is about to rely
    // on it learns at once when the server lost it, where otherwise only the next refresh,
    // minutes away, would tell.
    void Probe(Time now);
    // Releases the allocation (Refresh with LIFETIME 0); Deallocated follows.
    void Close(Time now);
    // The connection to the server broke (streams): Failed, or Deallocated when closing.
    void OnConnectionLost(base::Error err);

    std::optional<Time> NextDeadline() const;
    std::vector<Action> TakeActions() { return std::exchange(actions_, {}); }

    // What went which way; for tests and benchmarks.
    struct Stats {
        std::uint64_t channelDataOut = 0, indicationsOut = 0;
        std::uint64_t channelDataIn = 0, indicationsIn = 0;
        std::uint64_t refreshes = 0;   // allocation refreshes the server accepted
        std::uint64_t staleNonces = 0; // 438 answers retried with the new nonce
    };
    const Stats &GetStats() const { return stats_; }

    State GetState() const { return state_; }
    std::size_t Peers() const { return permissions_.size(); }
    std::size_t Transactions() const { return transactions_.size(); }

  private:
    enum class Kind { allocate, refresh, permission, channelBind, deallocate };
    struct Transaction {
        Kind kind;
        stun::Message request; // re-signed with a fresh id after a 438
        std::vector<std::uint8_t> wire;
        Endpoint peer; // permission (address only) and channelBind
        int transmits = 0;
        int staleRetries = 0;
        std::chrono::milliseconds rto{};
        Time next;                  // retransmission or timeout
        bool signedRequest = false; // sent with the long-term credentials
    };
    struct Permission {
        bool installed = false;
        bool requested = false;
        Time refreshAt{};
        Time lastUsed{};
        std::deque<std::pair<Endpoint, std::vector<std::uint8_t>>> queued;
    };
    struct Channel {
        std::uint16_t number = 0;
        enum class Phase { requested, bound, refused } phase = Phase::requested;
        Time refreshAt{};
        Time lastUsed{};
    };

    bool request(Kind k, stun::Message m, const Endpoint &peer, Time now, int staleRetries = 0);
    void sendTransaction(Transaction &t, Time now);
    void onResponse(const stun::Message &m, std::span<const std::uint8_t> raw, Time now);
    void onAllocateResponse(Transaction &t, const stun::Message &m, Time now);
    void onRefreshResponse(Transaction &t, const stun::Message &m, Time now);
    void onPermissionResponse(Transaction &t, const stun::Message &m, Time now);
    void onChannelResponse(Transaction &t, const stun::Message &m, Time now);
    void onDeallocateResponse(const stun::Message &m);
    void lostOnServer(const stun::Message &m);
    void sendData(const Endpoint &peer, std::span<const std::uint8_t> data, Time now);
    void requestPermission(boost::asio::ip::address addr, Time now);
    void requestChannel(const Endpoint &peer, std::uint16_t number, Time now);
    void refreshDue(Time now);
    void fail(base::Error err);
    void dropTransactions();
    void authenticate(stun::Message &m) const;

    Settings s_;
    State state_ = State::created;
    // Long-term credentials once the server named its realm (RFC 8489 §9.2).
    std::string realm_, nonce_;
    std::vector<std::uint8_t> key_;
    bool authenticated_ = false;

    Endpoint relayed_, mapped_;
    Time refreshAt_{};
    std::map<stun::TransactionId, Transaction> transactions_;
    std::map<boost::asio::ip::address, Permission> permissions_;
    std::map<Endpoint, Channel> channels_;
    std::map<std::uint16_t, Endpoint> channelPeers_;
    std::uint16_t nextChannel_ = 0x4000; // never reused within an allocation (RFC 8656 §12)
    std::vector<Action> actions_;
    Stats stats_;
};

} // namespace oxa::webrtc::ice
