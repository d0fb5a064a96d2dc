#include "webrtc/dtls/record.h"

#include <gtest/gtest.h>

#include <vector>

namespace oxa::webrtc::dtls {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes join(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Record, WellFramedTakesOnlyWholeRecordsThatFillTheDatagram) {
    // application_data, epoch 1, a 2-byte body
    const Bytes app = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 1, 0, 2, 9, 9};
    // handshake, epoch 0, one fragment: bytes 0..1 of a 2-byte client_hello
    const Bytes hello =
        join({22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 14},
             {1, 0, 0, 2, /*seq*/ 0, 0, /*offset*/ 0, 0, 0, /*length*/ 0, 0, 2, 7, 7});
    Bytes overrun = hello;
    overrun[16] = 1; // the message is 1 byte long, the fragment 2
    struct Case {
        const char *what;
        Bytes datagram;
        bool want;
    } cases[] = {
        {"an encrypted record", app, true},
        {"a handshake fragment", hello, true},
        {"two records", join(hello, app), true},
        {"nothing", {}, false},
        {"a byte past the last record", join(app, {0}), false},
        {"a record cut short", Bytes(app.begin(), app.end() - 1), false},
        {"a fragment past the end of its message", overrun, false},
        {"STUN's first byte", join({1}, Bytes(app.begin() + 1, app.end())), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(WellFramed(c.datagram), c.want) << c.what;
}

} // namespace
} // namespace oxa::webrtc::dtls
