#pragma once
// The data channels of one association: stream ids by DTLS role, DCEP open and ACK, the
// routing of messages to channels, and closing by stream reset (RFC 8831 §6.7). Channels
// may be created before the association is up; they open when it is. The channels' open,
// close and early message callbacks, and onDataChannel, go through the registry's Deferrer
// and run from a handler of its own: each may call back in, closing channels or the
// registry included. onStateChange runs within the association's own delivery of it (the
// channels are already open or closed by then) and may call back in the same way.
#include "base/error.h"
#include "webrtc/deferrer.h"
#include "webrtc/sctp/association.h"
#include "webrtc/sctp/data_channel.h"

#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <set>

namespace oxa::webrtc::sctp {

struct ChannelStats {
    std::uint64_t inboundDropped = 0; // data on unopened streams, bad DCEP, unknown PPIDs
};

class Channels final : public std::enable_shared_from_this<Channels> {
  public:
    // dtlsClient picks the stream id parity (RFC 8832 §6: the DTLS client uses even ids).
    // Takes over the association's callbacks.
    static std::shared_ptr<Channels>
    Make(boost::asio::io_context &io, std::shared_ptr<Association> association, bool dtlsClient);
    ~Channels();

    [[nodiscard]] base::Result<std::shared_ptr<DataChannel>>
    CreateDataChannel(DataChannelInit init);
    // Closes every channel (their onClose fires) and aborts the association.
    void Close();

    Association &association() { return *assoc_; }
    const ChannelStats &stats() const { return stats_; }

    // A channel the peer opened in-band; it is open when this fires.
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;
    // The association's state (connected, closed, failed).
    std::function<void(State, base::Error)> onStateChange;

  private:
    friend class DataChannel;
    Channels(boost::asio::io_context &io, std::shared_ptr<Association> a, bool dtlsClient)
        : assoc_(std::move(a)), dtlsClient_(dtlsClient), deferred_(io) {}
    void associationState(State s, base::Error err);
    void message(std::uint16_t stream, Ppid ppid, std::vector<std::uint8_t> bytes);
    void control(std::uint16_t stream, std::span<const std::uint8_t> bytes);
    void openLocal(const std::shared_ptr<DataChannel> &ch);
    void incomingReset(std::uint16_t stream);
    void resetStream(std::uint16_t stream);
    void closeChannel(DataChannel &ch);
    void finish(const std::shared_ptr<DataChannel> &ch);
    base::Error send(DataChannel &ch, std::span<const std::uint8_t> data, bool binary);
    std::optional<std::uint16_t> freeId() const;
    bool oursById(std::uint16_t id) const { return (id % 2 == 0) == dtlsClient_; }
    template <class F> void later(F f);

    // Every field: stack io thread.
    std::shared_ptr<Association> assoc_;
    bool dtlsClient_;
    std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels_;
    // Streams whose outgoing reset is still in flight: usrsctp refuses to send on them,
    // so their ids are not handed out again until the reset completes.
    std::set<std::uint16_t> resetting_;
    ChannelStats stats_;
    Deferrer deferred_;
};

} // namespace oxa::webrtc::sctp
