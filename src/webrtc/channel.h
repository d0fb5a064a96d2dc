#pragma once
// The data channels of one peer connection as the API hands them out: each wraps the
// association's channel once the transports exist, and waits for them before that (a
// channel is usually made before the offer). The registry attaches the waiting ones when
// the association is built and closes them all with the connection.
#include "webrtc/api.h"
#include "webrtc/loop.h"
#include "webrtc/sctp/channels.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace oxa::webrtc {

// Senders on other threads meet back-pressure, as on a full UDP socket buffer: while more
// than kSendHighWater bytes (or kMaxQueuedSends messages) wait for the association, a
// sender waits until the queue drains under kSendLowWater. The high mark holds a few
// milliseconds of a gigabit tunnel on top of the association's own send buffer; the gap
// between the marks lets one wake-up admit a whole batch.
constexpr std::size_t kSendHighWater = 1u << 20;
constexpr std::size_t kSendLowWater = 256u << 10;
constexpr std::size_t kMaxQueuedSends = 4096; // tiny messages would hold the bytes mark off
// A wait longer than this drops the message: a channel that moves nothing for that long is
// stalled or dying, and its consent or stall checks will close it. Until the queue moves
// again, further sends are refused at once rather than each waiting this long.
constexpr auto kSendWait = std::chrono::milliseconds(250);

class Channel final : public DataChannel, public std::enable_shared_from_this<Channel> {
  public:
    Channel(std::shared_ptr<Loop> loop, std::string label, DataChannelInit init);

    std::string Label() const override { return label_; }
    DataChannelState ReadyState() const override { return state_.load(); }
    void OnOpen(std::function<void()> fn) override;
    void OnClose(std::function<void()> fn) override;
    void OnMessage(std::function<void(Message)> fn) override;
    base::Error Send(std::span<const std::uint8_t> data) override;
    base::Error SendText(std::string_view text) override;
    void Close() override;

    // Stack thread only, from here on.
    // openNow false: the caller announces the channel first, then calls Opened.
    void Attach(std::shared_ptr<sctp::DataChannel> inner, std::size_t remoteMaxMessageSize,
                bool openNow = true);
    void Opened();
    // The connection ended: closed now, onClose fired, callbacks dropped.
    void Finish();
    const DataChannelInit &Init() const { return init_; }

    SendDrops Drops() const override;

  private:
    base::Error send(std::span<const std::uint8_t> data, bool binary);
    // Stack thread: the message to the association's channel, with its refusal if any.
    base::Error handOver(std::span<const std::uint8_t> data, bool binary);
    // Stack thread: handOver, counting a refusal as a drop.
    base::Error sendNow(std::span<const std::uint8_t> data, bool binary);
    // Stack thread: hands queued messages to the association until it refuses one (then
    // resumes when it is writable again) or the queue is empty.
    void pump();
    void resumeAfterRefusal();

    // Messages from other threads wait here for the stack thread: a burst costs one wake-up
    // of that thread, not one per message. Their bytes go into blocks, so a burst grows by
    // a block and never moves what it already holds; emptied blocks are kept for the next
    // burst (up to kKeptBlocks), so a steady stream allocates nothing.
    struct Posted {
        struct Entry {
            std::uint32_t block, offset, size;
            bool binary;
        };
        std::vector<std::vector<std::uint8_t>> blocks;
        std::vector<Entry> messages;
    };
    static constexpr std::size_t kPostedBlock = 64 * 1024;
    static constexpr std::size_t kKeptBlocks = 8;
    void append(std::span<const std::uint8_t> data, bool binary); // under postedMu_
    void recycle(Posted &p);                                      // under postedMu_
    void drop(std::uint64_t SendDrops::*reason);                  // counts; under postedMu_

    std::shared_ptr<Loop> loop_;
    const std::string label_;
    const DataChannelInit init_;
    std::atomic<DataChannelState> state_{DataChannelState::Connecting};
    std::atomic<std::size_t> maxMessage_{0}; // the remote's limit, once known
    mutable std::mutex postedMu_;            // guards everything down to drained_
    Posted posted_;
    std::size_t queuedBytes_ = 0;    // posted_ and what flushing_ still holds
    std::size_t queuedMessages_ = 0; // likewise
    bool pumping_ = false;           // the stack thread will look at posted_ again without a post
    bool stalled_ = false;           // a wait ran out; refuse at once until the queue moves
    std::vector<std::vector<std::uint8_t>> spare_; // emptied blocks
    SendDrops drops_;
    std::condition_variable drained_; // the queue fell under kSendLowWater, or closed
    // Stack thread only.
    Posted flushing_;               // the batch being handed to the association
    std::size_t flushNext_ = 0;     // its first message not yet taken
    bool awaitingWritable_ = false; // the association refused; wait for its writable notice
    std::shared_ptr<sctp::DataChannel> inner_;
    std::function<void()> onOpen_, onClose_;
    std::function<void(Message)> onMessage_;
    bool closeWanted_ = false; // Close before the association existed
};

class ChannelRegistry {
  public:
    explicit ChannelRegistry(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}
    // Stack thread. A local channel; attached at once when the association exists.
    base::Result<std::shared_ptr<Channel>> Create(std::string_view label,
                                                  const DataChannelInit &init);
    // The association is built: waiting channels get their streams.
    void Bind(std::shared_ptr<sctp::Channels> channels, std::size_t remoteMaxMessageSize);
    // A channel the peer opened.
    std::shared_ptr<Channel> Adopt(std::shared_ptr<sctp::DataChannel> inner);
    void CloseAll();

  private:
    base::Error attach(Channel &c);
    void forgetClosed();
    std::shared_ptr<Loop> loop_;
    std::shared_ptr<sctp::Channels> channels_;
    std::size_t remoteMax_ = 0;
    std::vector<std::shared_ptr<Channel>> all_; // the connection owns its open channels
};

} // namespace oxa::webrtc
