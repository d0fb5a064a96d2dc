#pragma once
// One data channel (RFC 8831): a stream of the association with its reliability and
// ordering, opened in-band with DCEP or negotiated out of band. Stack io thread only;
// callbacks run on it from a deferred delivery (the registry's for onOpen, onClose and the
// messages that arrive before the channel is announced, the association's for the others),
// never inside usrsctp: each may call back in, Close included.
#include "base/error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::webrtc::sctp {

class Channels;

struct DataChannelInit {
    std::string label;
    std::string protocol;
    bool ordered = true;
    std::optional<std::uint16_t> maxRetransmits;
    std::optional<std::uint16_t> maxPacketLifeTime; // milliseconds
    bool negotiated = false;
    std::optional<std::uint16_t> id; // required when negotiated
};

// The W3C RTCDataChannelState values.
enum class ChannelState { connecting, open, closing, closed };

struct ChannelMessage {
    std::vector<std::uint8_t> data;
    bool binary = true; // false for a string; the bytes are the same either way
};

extern const base::Error ErrChannelNotOpen;

class DataChannel {
  public:
    const std::string &label() const { return init_.label; }
    const std::string &protocol() const { return init_.protocol; }
    bool ordered() const { return init_.ordered; }
    std::optional<std::uint16_t> maxRetransmits() const { return init_.maxRetransmits; }
    std::optional<std::uint16_t> maxPacketLifeTime() const { return init_.maxPacketLifeTime; }
    bool negotiated() const { return init_.negotiated; }
    std::uint16_t id() const { return id_; }
    ChannelState state() const { return state_; }
    // Messages this channel refused to send (not open, too large, send buffer full).
    std::uint64_t droppedMessages() const { return dropped_; }

    // One message; an empty one is carried as RFC 8831 §6.6 asks. Refused, and counted,
    // when the channel is not open or the association's send buffer is full.
    base::Error Send(std::span<const std::uint8_t> data);
    base::Error SendText(std::string_view text);
    // Resets our outgoing stream; onClose fires once the peer has reset its side too.
    void Close();

    std::function<void()> onOpen;
    std::function<void()> onClose;
    std::function<void(ChannelMessage)> onMessage;
    // Send space is available again after a refusal.
    std::function<void()> onWritable;

  private:
    friend class Channels;
    DataChannel(std::weak_ptr<Channels> owner, DataChannelInit init, std::uint16_t id)
        : owner_(std::move(owner)), init_(std::move(init)), id_(id) {}
    base::Error send(std::span<const std::uint8_t> data, bool binary);

    // Every field: stack io thread.
    std::weak_ptr<Channels> owner_;
    DataChannelInit init_;
    std::uint16_t id_;
    ChannelState state_ = ChannelState::connecting;
    bool acked_ = false;     // in-band: messages stay ordered until the peer's ACK
    bool peerReset_ = false; // the peer reset its outgoing side
    bool announced_ = true;  // a peer's channel: onDataChannel has run
    std::uint64_t dropped_ = 0;
};

} // namespace oxa::webrtc::sctp
