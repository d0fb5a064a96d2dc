#pragma once
// One SCTP association (RFC 4960, with PR-SCTP RFC 3758 and stream reconfiguration RFC
// 6525) carried over DTLS by usrsctp in AF_CONN mode, driven entirely from the stack's io
// thread. Every callback goes through the association's Deferrer and reaches user code from
// a handler of its own, never inside usrsctp or the packet's way up: each one may call back
// into the association freely, Close included.
#include "base/error.h"
#include "webrtc/datagram.h"
#include "webrtc/deferrer.h"
#include "webrtc/sctp/pmtu.h"
#include "webrtc/sctp/stall.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

struct socket;

namespace oxa::webrtc::sctp {

// RFC 8841 §5: the port both sides use unless a=sctp-port says otherwise.
inline constexpr std::uint16_t kSctpPort = 5000;
// What we announce in a=max-message-size and accept: usrsctp's default send space, the
// largest message a peer's stack of the same kind can send whole.
inline constexpr std::size_t kMaxMessageSize = 262144;
// RFC 8841 §6.1: a peer that announces no a=max-message-size takes 64 KiB.
inline constexpr std::size_t kDefaultRemoteMaxMessageSize = 65536;
// Bytes queued in usrsctp for sending before Send refuses (and counts a drop): a full
// max-size message plus what is in flight; beyond this a VPN packet is better lost than
// delayed.
inline constexpr std::size_t kSendBuffer = 2 * kMaxMessageSize;
// Streams each way (RFC 8831 §6.2 asks for as many as the peer allows; 1024 is what
// browsers negotiate).
inline constexpr std::uint16_t kStreams = 1024;

// Payload protocol identifiers, RFC 8831 §8 and RFC 8832 §8.1.
enum class Ppid : std::uint32_t {
    dcep = 50,
    string = 51,
    binaryPartial = 52, // deprecated; read as binary
    binary = 53,
    stringPartial = 54, // deprecated; read as string
    stringEmpty = 56,
    binaryEmpty = 57,
};

struct SendOptions {
    bool unordered = false;
    std::optional<std::uint16_t> maxRetransmits;    // PR-SCTP RTX policy
    std::optional<std::uint16_t> maxPacketLifeTime; // PR-SCTP TTL policy, milliseconds
};

enum class State { created, connecting, connected, closed, failed };

// Send's refusals: the message is dropped and counted.
extern const base::Error ErrSendBufferFull;
extern const base::Error ErrNotConnected;
extern const base::Error ErrMessageTooLarge;
extern const base::Error ErrStalled;

struct Config {
    std::uint16_t localPort = kSctpPort, remotePort = kSctpPort;
    // The SCTP packet size every path carries: what one DTLS record holds at the link MTU
    // (dtls::Transport::DataMtu).
    std::size_t pathMtu = 1163;
    // Larger sizes to probe for once connected (PmtuLadder); none keeps pathMtu for good.
    std::vector<std::size_t> pmtuLadder;
    PmtuTimers pmtuTimers;
    std::size_t remoteMaxMessageSize = kDefaultRemoteMaxMessageSize;
    // How long the association may go without progress before it is failed.
    std::chrono::steady_clock::duration stallLimit = std::chrono::seconds(10);
};

struct Stats {
    std::uint64_t sendDropped = 0;    // messages refused by Send
    std::uint64_t receiveDropped = 0; // messages over kMaxMessageSize or events over the bound
    std::uint64_t probesSent = 0, probesAnswered = 0; // path MTU probes
    std::uint64_t badChecksums = 0;                   // packets dropped on arrival
};

class Association final : public std::enable_shared_from_this<Association> {
  public:
    // Takes over lower.onReceive; the lower transport must already carry datagrams (DTLS
    // connected) by the time Start is called.
    [[nodiscard]] static std::shared_ptr<Association>
    Make(boost::asio::io_context &io, std::shared_ptr<DatagramTransport> lower, Config config);
    ~Association();
    Association(const Association &) = delete;
    Association &operator=(const Association &) = delete;

    // Binds and connects; both sides call it (the INIT collision is part of SCTP).
    [[nodiscard]] base::Error Start();
    // One whole message on a stream; refused (and counted) when the association is not
    // up, the message is too large for the peer, or the send buffer is full.
    base::Error Send(std::uint16_t stream, Ppid ppid, std::span<const std::uint8_t> message,
                     const SendOptions &options);
    // Resets our outgoing side of a stream (closing a data channel); retried while a
    // previous reset is in progress.
    void ResetStream(std::uint16_t stream);
    // Aborts the association; no callbacks after it.
    void Close();

    State state() const { return state_; }
    const Stats &stats() const { return stats_; }
    // usrsctp's smoothed round-trip time of the peer's address (whole milliseconds); none
    // until connected.
    std::optional<std::chrono::milliseconds> SmoothedRtt() const;
    // The SCTP packet size in use, and where its discovery stands.
    std::size_t PathMtu() const { return appliedMtu_; }
    PathMtuDiscovery::State PathMtuState() const {
        return pmtu_ ? pmtu_->state() : PathMtuDiscovery::State::idle;
    }

    std::function<void(State, base::Error)> onStateChange;
    std::function<void(std::uint16_t stream, Ppid ppid, std::vector<std::uint8_t> message)>
        onMessage;
    // The peer reset its outgoing side of these streams (its channel closed).
    std::function<void(std::uint16_t stream)> onIncomingReset;
    // Our reset of the stream's outgoing side completed.
    std::function<void(std::uint16_t stream)> onOutgoingReset;
    // Send space freed after a refusal.
    std::function<void()> onWritable;
    // Everything sent so far has been acknowledged or abandoned (RFC 6458 §6.1.9).
    std::function<void()> onSenderDry;

    // usrsctp glue only.
    void output(std::span<const std::uint8_t> packet);
    void received(const void *data, std::size_t len, std::uint16_t stream, std::uint32_t ppid,
                  int flags);
    void writable();

  private:
    Association(boost::asio::io_context &io, std::shared_ptr<DatagramTransport> lower,
                Config config);
    void input(std::span<const std::uint8_t> packet);
    // Defers f, which runs only if the association is still open by then.
    template <class F> void defer(F f);
    void notification(std::span<const std::uint8_t> n);
    void setState(State s, base::Error err = {});
    void onConnected();
    void retryResets();
    void checkStall();
    void runProbes();
    bool probeAnswered(std::span<const std::uint8_t> packet, std::vector<std::uint8_t> &rest);
    void applyMtu(std::size_t mtu);
    void teardown();

    // Every field: stack io thread.
    boost::asio::io_context &io_;
    std::shared_ptr<DatagramTransport> lower_;
    Config config_;
    struct socket *sock_ = nullptr;
    std::uintptr_t id_ = 0;
    State state_ = State::created;
    int inUsrsctp_ = 0;    // depth of calls into usrsctp on this thread; no close inside
    bool refused_ = false; // a Send was refused since the last writable notice
    // Messages, notifications and writable notices, on their way out of usrsctp.
    Deferrer deferred_;
    std::map<std::uint16_t, std::vector<std::uint8_t>> partial_; // messages until MSG_EOR
    std::set<std::uint16_t> overflowed_; // streams whose current message is being discarded
    std::set<std::uint16_t> pendingResets_;
    StallWatchdog watchdog_;
    boost::asio::steady_timer onStallCheck_;
    boost::asio::steady_timer onResetRetry_;
    std::optional<PathMtuDiscovery> pmtu_;
    boost::asio::steady_timer onProbeDue_;
    std::uint32_t peerTag_ = 0; // the peer's verification tag, from usrsctp's own packets
    std::size_t appliedMtu_;    // what usrsctp was last told
    PathMtuDiscovery::State reportedPmtu_ = PathMtuDiscovery::State::idle; // last logged
    Stats stats_;
};

} // namespace oxa::webrtc::sctp
