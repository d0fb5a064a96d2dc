#pragma once
// Watches the bytes a WebSocket caller sends after its upgrade (RFC 6455 frames, masked or
// not) until its first data message is complete: the point from which its node can judge
// it. Frames are skipped over by their lengths, never unmasked or kept; control frames
// (ping, pong, close) between them do not count. A stream that breaks the framing rules is
// never complete.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace oxa::relay::server {

class FirstMessage {
  public:
    // Takes the next bytes of the stream; true once the first message is complete.
    bool Feed(std::string_view bytes);
    bool Complete() const { return state_ == State::Complete; }

  private:
    enum class State { Header, Payload, Complete, Broken };
    // A frame's header is whole in hdr_: check it and start its payload.
    void startFrame();
    void endFrame();

    State state_ = State::Header;
    std::array<std::uint8_t, 14> hdr_{}; // the longest header: 2 + 8 length + 4 mask
    std::size_t have_ = 0;               // bytes of hdr_ filled
    std::uint64_t left_ = 0;             // payload bytes still to skip
    bool fin_ = false, control_ = false;
    bool inMessage_ = false; // a fragmented data message has begun
};

} // namespace oxa::relay::server
