/*
 * Follows WebSocket framing through chunks that may be cut at any byte. Feed gathers a header in
 * hdr_, startFrame checks it and sets left_, Feed skips that many payload bytes, and endFrame
 * decides whether the message is over. Once the state is Complete or Broken, further bytes are
 * ignored.
 */
#include "relay/server/first_message.h"

#include "base/bytes.h"

#include <algorithm>

namespace oxa::relay::server {

namespace {
// The header's length once its first two bytes are known.
std::size_t headerLength(std::uint8_t b1) {
    const std::uint8_t len = b1 & 0x7f;
    // For b1 = 0xFE the length field is 126 and the mask bit is set, so the header takes 2 + 2 + 4
    // = 8 bytes.
    return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
}
} // namespace

bool FirstMessage::Feed(std::string_view bytes) {
    while (!bytes.empty() && (state_ == State::Header || state_ == State::Payload)) {
        if (state_ == State::Payload) {
            const std::uint64_t n = std::min<std::uint64_t>(left_, bytes.size());
            bytes.remove_prefix(n);
            left_ -= n;
            if (left_ == 0)
                endFrame();
            continue;
        }
        // The second byte tells how long the header is, so two bytes are gathered first and then
        // the rest.
        const std::size_t want = have_ < 2 ? 2 : headerLength(hdr_[1]);
        const std::size_t n = std::min(want - have_, bytes.size());
        std::copy_n(bytes.begin(), n, hdr_.begin() + have_);
        have_ += n;
        bytes.remove_prefix(n);
        if (have_ >= 2 && have_ == headerLength(hdr_[1]))
            startFrame();
    }
    return Complete();
}

void FirstMessage::startFrame() {
    have_ = 0;
    const std::uint8_t b0 = hdr_[0], b1 = hdr_[1];
    fin_ = (b0 & 0x80) != 0;
    const std::uint8_t opcode = b0 & 0x0f;
    control_ = (opcode & 0x08) != 0;
    std::uint64_t len = b1 & 0x7f;
    if (len == 126)
        len = base::LoadBe16(hdr_.data() + 2);
    else if (len == 127)
        len = base::LoadBe64(hdr_.data() + 2);
    const bool reserved = (b0 & 0x70) != 0;
    const bool known = opcode <= 2 || (opcode >= 8 && opcode <= 10);
    // Control frames are short and whole; a continuation needs a message to continue, and
    // a new data frame may not start inside one.
    const bool ordered = control_ ? (fin_ && len <= 125) : (opcode == 0) == inMessage_;
    if (reserved || !known || !ordered || (len >> 63) != 0) {
        state_ = State::Broken;
        return;
    }
    if (!control_)
        inMessage_ = true;
    left_ = len;
    state_ = State::Payload;
    // An empty payload has to end here: if the chunk stops after the header, Feed's loop does not
    // run again to end it.
    if (left_ == 0)
        endFrame();
}

void FirstMessage::endFrame() {
    state_ = !control_ && fin_ ? State::Complete : State::Header;
}

} // namespace oxa::relay::server
