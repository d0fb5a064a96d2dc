#pragma once
// A TURN allocation (RFC 8656) as the Relay the ICE agent uses: over UDP from the stack's
// shared socket, or over its own TCP or TLS connection. The protocol is TurnAllocation;
// this is its driver (connection, timer, callbacks). Stack io thread only.
#include "webrtc/ice/relay.h"
#include "webrtc/ice/turn_allocation.h"
#include "webrtc/ice/turn_stream.h"
#include "webrtc/ice/udp_mux.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <memory>

namespace oxa::webrtc::ice {

class TurnClient final : public Relay, public std::enable_shared_from_this<TurnClient> {
  public:
    using Done = std::function<void(base::Result<std::shared_ptr<TurnClient>>)>;

    // Connects and allocates; done is called once, from the io thread, never from inside
    // this call. settings carries timings and channel use; the credentials come from server.
    // tls verifies a TLS server; other servers need none.
    static void Allocate(boost::asio::io_context &io, UdpMux &mux, boost::asio::ssl::context *tls,
                         const RelayServer &server, TurnAllocation::Settings settings, Done done);

    ~TurnClient() override;

    boost::asio::ip::udp::endpoint RelayedAddress() const override { return relayed_; }
    boost::asio::ip::udp::endpoint MappedAddress() const override { return mapped_; }
    void SendTo(const boost::asio::ip::udp::endpoint &peer,
                std::span<const std::uint8_t> datagram) override;
    void Close() override { Close(nullptr); }
    // See TurnAllocation::Probe; a lost allocation ends in onFailed.
    void Probe();
    // Close, and learn whether the server confirmed the deallocation. The client keeps
    // itself alive until then (bounded by the transaction timeout).
    void Close(std::function<void(base::Error)> deallocated);

    const TurnAllocation &Core() const { return core_; }

    struct Private;
    TurnClient(Private, boost::asio::io_context &io, UdpMux &mux, TurnAllocation::Settings s);

  private:
    void startUdp(const boost::asio::ip::udp::endpoint &server);
    void startStream(std::shared_ptr<TurnStream> stream);
    void onStun(std::span<const std::uint8_t> msg);
    void onChannelData(std::span<const std::uint8_t> msg);
    void pump();
    void arm();
    void teardown();
    void release();
    void fail(base::Error err);

    boost::asio::io_context &io_;
    UdpMux &mux_; // used for udp only; outlived only through routes that see it closed
    TurnAllocation core_;
    boost::asio::steady_timer timer_;
    std::optional<TurnAllocation::Time> armed_; // the deadline timer_ waits for
    boost::asio::ip::udp::endpoint server_;     // udp
    UdpMux::Route serverRoute_;                 // udp: indications and ChannelData
    std::map<stun::TransactionId, UdpMux::Route> responseRoutes_; // udp
    std::shared_ptr<TurnStream> stream_;                          // tcp, tls
    boost::asio::ip::udp::endpoint relayed_, mapped_;
    Done done_; // until allocated or failed
    std::function<void(base::Error)> deallocated_;
    std::shared_ptr<TurnClient> self_; // held while deallocating
    bool closed_ = false;              // Close called: no agent callbacks
    bool pumping_ = false;
};

} // namespace oxa::webrtc::ice
