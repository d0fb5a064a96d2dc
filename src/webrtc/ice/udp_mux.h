#pragma once
// One UDP socket shared by every ICE agent and TURN allocation of a stack instance.
// Datagrams are routed by their first byte (RFC 7983): 0-3 STUN, 20-63 DTLS, 64-79 TURN
// ChannelData; STUN requests by the local ufrag in USERNAME, STUN responses by transaction
// id, STUN indications and ChannelData by the sending TURN server, DTLS by remote address.
// Owned by the stack's io thread; no locks.
#include "base/error.h"
#include "webrtc/ice/stun.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace oxa::webrtc::ice {

class UdpMux {
  public:
    using Endpoint = boost::asio::ip::udp::endpoint;
    // `from` is shown as IPv4 when it is IPv4-mapped.
    using Handler = std::function<void(const Endpoint &from, std::span<const std::uint8_t>)>;

    // Routes registered at once; each user bounds its own (an agent its transactions), this
    // caps the sum so that a buggy user cannot grow the tables without end.
    static constexpr std::size_t kMaxRoutes = 65536;
    // Largest datagram taken: a DTLS record of 2^14 bytes with its largest expansion and
    // header (RFC 6347 §4.1) inside TURN framing. Anything longer is no traffic of ours.
    static constexpr std::size_t kMaxDatagram = 20480;
    // A read slot: the kernel hands over a run of datagrams from one sender coalesced
    // (UDP_GRO), up to the largest UDP payload.
    static constexpr std::size_t kReadSlot = 65536;
    // Datagrams read per wake-up before other handlers get the thread.
    static constexpr std::size_t kReadBurst = 64;
    // Messages taken or given per system call (recvmmsg, sendmmsg); a message may be a
    // coalesced run of datagrams.
    static constexpr std::size_t kBatch = 8;
    // Datagrams a Batch holds before they go out anyway.
    static constexpr std::size_t kMaxHeld = 64;
    // The kernel's bounds on one segmented send (UDP_MAX_SEGMENTS, the UDP length field).
    static constexpr std::size_t kMaxSegments = 64;
    static constexpr std::size_t kMaxSegmentedBytes = 65000;
    // Socket buffers each way. The default (about 200 KB) holds under a hundred full-size
    // datagrams, which a burst overruns while the stack thread is busy elsewhere.
    static constexpr std::size_t kSocketBuffer = 4u << 20;
    // Peers whose last destination address we remember, to answer from it.
    static constexpr std::size_t kMaxSources = 4096;
    // Binding requests for a ufrag nobody here knows are answered 401 (RFC 8489 §9.1.3), at
    // most this many a second: a peer still checking a connection this node no longer has
    // (its node restarted on the same port) learns at once that it is gone.
    static constexpr int kMaxRefusalsPerSecond = 64;

    // Takes a bound socket from its creator; reading starts at once.
    UdpMux(boost::asio::io_context &io, boost::asio::ip::udp::socket socket);
    ~UdpMux();
    UdpMux(const UdpMux &) = delete;
    UdpMux &operator=(const UdpMux &) = delete;

    // A dual-stack socket on [::]:port (IPV6_V6ONLY off), falling back to 0.0.0.0:port when
    // the host has no IPv6; port 0 picks one. A port in use is tried again for up to
    // kListenWait: a device restarted on its port may find the last run's socket still
    // closing, and would otherwise fail to start.
    static base::Result<boost::asio::ip::udp::socket> Listen(boost::asio::io_context &io,
                                                             std::uint16_t port);
    static constexpr std::chrono::milliseconds kListenWait{1000};

    std::uint16_t LocalPort() const;
    // False for an IPv4-only socket: no IPv6 candidates on it.
    bool CarriesV6() const { return v6_; }
    boost::asio::io_context &Io() { return io_; }

    // Best effort: errors (unreachable, full buffer) are counted, not reported. Sent at once,
    // or with the others of a Batch alive on this thread when it ends.
    // `reply`: an answer to what `to` just sent us, which leaves from the address that
    // reached (with several host addresses the kernel's own choice may differ, and ICE
    // drops a response from the wrong address). Everything else leaves from the kernel's
    // choice for the route, which stays put: the address the peer knows our pair by.
    void SendTo(const Endpoint &to, std::span<const std::uint8_t> datagram, bool reply = false);

    // While one lives on a thread, the datagrams that thread's muxes send are held and go
    // out kBatch to a system call when the outermost ends (or a batch fills): the replies
    // to a burst that was read, the packets of a burst of messages. Not copyable, stack only.
    class Batch {
      public:
        Batch();
        ~Batch();
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;
    };

    // Stops reading and closes the socket; routes stay registered but see no more traffic.
    void Close();
    bool Closed() const;

    // Unregisters its route when destroyed or reset; may outlive the mux.
    class Route {
      public:
        Route() = default;
        Route(Route &&o) noexcept;
        Route &operator=(Route &&o) noexcept;
        Route(const Route &) = delete;
        Route &operator=(const Route &) = delete;
        ~Route() { Reset(); }
        void Reset();
        explicit operator bool() const { return !tables_.expired() && kind_ != 0; }

      private:
        friend class UdpMux;
        struct Tables;
        // An address and port as the tables key them: IPv4 in its IPv4-mapped form, then the
        // port, so a lookup per datagram needs no allocation.
        using AddressKey = std::array<std::uint8_t, 18>;
        std::weak_ptr<Tables> tables_;
        int kind_ = 0;
        std::string key_;             // ufrag and transaction routes
        AddressKey address_{};        // server and remote routes
        const void *owner_ = nullptr; // its handler: a remote route may be taken over
    };

    // STUN requests whose USERNAME begins "<localUfrag>:". Empty Route when the ufrag is
    // taken or the tables are full.
    [[nodiscard]] Route OnUfrag(const std::string &localUfrag, Handler h);
    // STUN success and error responses with this transaction id.
    [[nodiscard]] Route OnTransaction(const stun::TransactionId &id, Handler h);
    // STUN indications and ChannelData sent by this TURN server.
    [[nodiscard]] Route OnServer(const Endpoint &server, Handler h);
    // DTLS records (and STUN indications not from a registered server) from this address.
    // The newest connection to an address takes its route: a connection that replaces
    // another to the same peer (which may linger until it is closed) must not be starved.
    // The older route then stays empty-handed, and its reset leaves the newer in place.
    // An empty datagram tells the route that an ICMP error came back for a datagram we sent
    // to that address (port or host unreachable): a hint, since ICMP is not authenticated.
    [[nodiscard]] Route OnRemote(const Endpoint &remote, Handler h);

    struct Stats {
        std::uint64_t received = 0, sent = 0, sendErrors = 0;
        std::uint64_t unrouted = 0; // no route matched (unknown ufrag, late response, ...)
        std::uint64_t malformed = 0;
        std::uint64_t unreachable = 0; // ICMP errors: a destination we sent to is not there
    };
    const Stats &GetStats() const { return stats_; }

  private:
    struct Outgoing {
        Endpoint peer, dst; // as routed; as the socket addresses it (IPv4-mapped on v6)
        std::optional<boost::asio::ip::address> from;
        std::size_t offset, size; // in out_
    };
    void read();
    // False when a handler closed the mux (`this` may then be gone).
    bool readErrors(const std::weak_ptr<Route::Tables> &life);
    void flush();
    // `local`: the address the datagram reached, when replies can leave from it.
    void dispatch(const Endpoint &from, const std::optional<boost::asio::ip::address> &local,
                  std::span<const std::uint8_t> d);
    // Answers a binding request whose ufrag no route knows; see kMaxRefusalsPerSecond.
    void refuseUnknown(const Endpoint &from, const std::optional<boost::asio::ip::address> &local,
                       std::span<const std::uint8_t> d);
    // Holds one datagram to `to`, leaving from `from` when given (else the kernel's pick).
    void queue(const Endpoint &to, std::span<const std::uint8_t> datagram,
               const std::optional<boost::asio::ip::address> &from);
    Route add(int kind, std::string key, Handler h);
    Route add(int kind, const Endpoint &address, Handler h);

    boost::asio::io_context &io_;
    boost::asio::ip::udp::socket socket_; // io thread
    bool v6_ = false;                     // the socket is IPv6 (dual-stack): map IPv4 peers
    std::unique_ptr<std::uint8_t[]> buf_; // kBatch slots of kReadSlot
    bool gso_ = true;                     // runs of datagrams leave as one segmented send
    std::vector<std::uint8_t> out_;       // held datagrams, back to back
    std::vector<Outgoing> outgoing_;      // at most kBatch
    std::map<Endpoint, boost::asio::ip::address> sources_; // peer -> our address it used
    std::chrono::steady_clock::time_point refusalWindow_{};
    int refusals_ = 0; // within the second from refusalWindow_
    std::shared_ptr<Route::Tables> tables_;
    Stats stats_;
};

} // namespace oxa::webrtc::ice
