// When a WebSocket caller's first message is complete, from the frames it sends, fed whole
// or a byte at a time.
#include "relay/server/first_message.h"

#include <gtest/gtest.h>

#include <string>

namespace oxa::relay::server {
namespace {

// A frame as a client sends it (masked unless told), with a payload of len bytes.
std::string frame(bool fin, int opcode, std::uint64_t len, bool masked = true) {
    // For example, frame(true, 2, 1000) starts 82 fe 03 e8 in hexadecimal, then come four mask
    // bytes and 1000 of payload, so its header is 8 bytes long.
    std::string f;
    f += char((fin ? 0x80 : 0) | opcode);
    const char m = masked ? char(0x80) : 0;
    // The shortest length form is used: 126 and 127 in the 7-bit field announce a 16-bit or 64-bit
    // length, high byte first.
    if (len < 126) {
        f += char(m | char(len));
    } else if (len <= 0xffff) {
        f += char(m | 126);
        for (int i = 1; i >= 0; --i)
            f += char(len >> (8 * i));
    } else {
        f += char(m | 127);
        for (int i = 7; i >= 0; --i)
            f += char(len >> (8 * i));
    }
    // The key is sent but the payload is not XORed with it, as these tests depend on frame
    // boundaries and not on content.
    if (masked)
        f += "\x11\x22\x33\x44";
    return f + std::string(len, 'p');
}

TEST(FirstMessage, CompleteOnceADataMessageHasPassedWhole) {
    // This is 11 bytes: 2 of header, 4 of mask and 5 of payload.
    const std::string text = frame(true, 1, 5);
    // After a framing error nothing counts any more: a ping of 126 bytes breaks the 125-byte limit
    // for control frames, so the whole message behind it does not complete anything.
    struct Case {
        std::string name, bytes;
        bool complete;
    } cases[] = {
        {"nothing", "", false},
        {"a short binary message", frame(true, 2, 148), true},
        {"an empty text message", frame(true, 1, 0), true},
        {"16-bit length", frame(true, 2, 1000), true},
        {"64-bit length", frame(true, 2, 70000), true},
        {"unmasked", frame(true, 2, 3, false), true},
        {"all but the last payload byte", text.substr(0, text.size() - 1), false},
        {"only the header", frame(true, 2, 1000).substr(0, 8), false},
        {"a ping does not count", frame(true, 9, 4), false},
        {"a ping, then a message", frame(true, 9, 4) + frame(true, 2, 10), true},
        {"a first fragment", frame(false, 2, 10), false},
        {"fragments with a ping between",
         frame(false, 1, 10) + frame(true, 10, 0) + frame(true, 0, 10), true},
        {"a continuation with nothing to continue", frame(true, 0, 10), false},
        {"a new message inside a fragmented one", frame(false, 2, 1) + frame(true, 2, 1), false},
        {"reserved bits", "\xc2\x80" + std::string(4, 'm'), false},
        {"an unknown opcode", frame(true, 3, 0), false},
        {"a fragmented ping", frame(false, 9, 0) + frame(true, 2, 1), false},
        {"a long ping", frame(true, 9, 126) + frame(true, 2, 1), false},
    };
    for (const auto &c : cases) {
        FirstMessage whole;
        EXPECT_EQ(whole.Feed(c.bytes), c.complete) << c.name;
        // A second object is needed because the parser keeps its state between calls. Single bytes
        // split each header, length and mask, and the outcome must not change.
        FirstMessage bytewise;
        for (char b : c.bytes)
            bytewise.Feed(std::string_view(&b, 1));
        EXPECT_EQ(bytewise.Complete(), c.complete) << c.name << " (a byte at a time)";
    }
}

} // namespace
} // namespace oxa::relay::server
