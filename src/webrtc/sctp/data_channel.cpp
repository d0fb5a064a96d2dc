/*
 * Checks a channel's own state, then passes sends and closes to the registry that owns its stream.
 * The registry is held weakly: once it is gone, sends are refused and Close only marks the state,
 * without onClose.
 */
#include "webrtc/sctp/data_channel.h"

#include "webrtc/sctp/channels.h"

namespace oxa::webrtc::sctp {

const base::Error ErrChannelNotOpen = base::Error::New("data channel is not open");

base::Error DataChannel::Send(std::span<const std::uint8_t> data) {
    return send(data, true);
}

base::Error DataChannel::SendText(std::string_view text) {
    return send({reinterpret_cast<const std::uint8_t *>(text.data()), text.size()}, false);
}

base::Error DataChannel::send(std::span<const std::uint8_t> data, bool binary) {
    auto owner = owner_.lock();
    // Nothing is queued for a connecting channel: its messages are refused too.
    if (!owner || state_ != ChannelState::open) {
        ++dropped_;
        return ErrChannelNotOpen;
    }
    auto err = owner->send(*this, data, binary);
    if (err)
        ++dropped_;
    return err;
}

void DataChannel::Close() {
    if (state_ == ChannelState::closing || state_ == ChannelState::closed)
        return;
    if (auto owner = owner_.lock())
        owner->closeChannel(*this);
    else
        state_ = ChannelState::closed;
}

} // namespace oxa::webrtc::sctp
