#pragma once
// The data channels of one peer connection as the API hands them out: each wraps the
// association's channel once the transports exist, and waits for them before that (a
// channel is usually made before the offer). The registry attaches the waiting ones when
// the association is built and closes them all with the connection.
#include "webrtc/api.h"
#include "webrtc/loop.h"
#include "webrtc/sctp/channels.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace oxa::webrtc {

// Messages posted by Send from other threads and not yet handed to the association: a
// burst larger than this is dropped (and counted) rather than held without bound.
constexpr std::size_t kMaxPostedSends = 4096;
// The same burst's bytes: 4096 tunnel packets of 2368 bytes fit, 4096 messages of the
// largest size a peer accepts would not.
constexpr std::size_t kMaxPostedBytes = 16u << 20;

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

  private:
    base::Error send(std::span<const std::uint8_t> data, bool binary);
    base::Error sendNow(std::span<const std::uint8_t> data, bool binary);
    void flushPosted();

    // Messages from other threads wait here for one flush on the stack thread: a burst
    // costs one wake-up of that thread, not one per message. Their bytes go into blocks,
    // so a burst grows by a block and never moves what it already holds; flushed blocks
    // are kept for the next burst (up to kKeptBlocks), so a steady stream allocates nothing.
    struct Posted {
        struct Entry {
            std::uint32_t block, offset, size;
            bool binary;
        };
        std::vector<std::vector<std::uint8_t>> blocks;
        std::vector<Entry> messages;
        std::size_t bytes = 0;
    };
    static constexpr std::size_t kPostedBlock = 64 * 1024;
    static constexpr std::size_t kKeptBlocks = 8;
    void append(std::span<const std::uint8_t> data, bool binary); // under postedMu_

    std::shared_ptr<Loop> loop_;
    const std::string label_;
    const DataChannelInit init_;
    std::atomic<DataChannelState> state_{DataChannelState::Connecting};
    std::atomic<std::size_t> maxMessage_{0}; // the remote's limit, once known
    std::atomic<std::uint64_t> dropped_{0};
    std::mutex postedMu_; // guards posted_, flushPosted_ and spare_
    Posted posted_;
    bool flushPosted_ = false;                     // a flush is on its way to the stack thread
    std::vector<std::vector<std::uint8_t>> spare_; // emptied blocks
    Posted flushing_;                              // stack thread only: the batch being sent
    // Stack thread only.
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
