/*
 * Checks ParseIceUrl against a table of accepted STUN and TURN URLs, including the defaults filled
 * in for omitted parts, and then against a list of strings it must refuse.
 */
#include "webrtc/ice/ice_server.h"

#include <gtest/gtest.h>

namespace oxa::webrtc::ice {
namespace {

TEST(IceServer, ParsesUrls) {
    using S = IceUrl::Scheme;
    struct Case {
        const char *url;
        S scheme;
        // The expected host has no brackets: `[2001:db8::1]:3479` yields `2001:db8::1` and port
        // 3479.
        const char *host;
        std::uint16_t port;
        // Without a transport parameter, turn expects false and port 3478, while turns expects
        // true and port 5349.
        bool tcp;
    } cases[] = {
        {"stun:stun.example.org", S::stun, "stun.example.org", 3478, false},
        {"stun:198.51.100.7:19302", S::stun, "198.51.100.7", 19302, false},
        {"turn:[2001:db8::1]:3479?transport=udp", S::turn, "2001:db8::1", 3479, false},
        {"turn:turn.example.org?transport=tcp", S::turn, "turn.example.org", 3478, true},
        {"turns:turn.example.org", S::turns, "turn.example.org", 5349, true},
        {"turns:turn.example.org:443?transport=tcp", S::turns, "turn.example.org", 443, true},
    };
    for (auto &c : cases) {
        auto u = ParseIceUrl(c.url);
        ASSERT_TRUE(u.ok()) << c.url << ": " << u.err().Text();
        EXPECT_EQ(u->scheme, c.scheme) << c.url;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->tcp, c.tcp) << c.url;
    }
    // Ports 0 and 70000 fall outside 1 to 65535, and `12x` must not be read as 12.
    for (const char *bad :
         {"", "stun", "http://x", "stun:", "stun:host:0", "stun:host:70000", "stun:host:12x",
          "turn:host?transport=sctp", "turns:host?transport=udp", "turn:[::1", "stun:user@host"})
        EXPECT_FALSE(ParseIceUrl(bad).ok()) << bad;
}

} // namespace
} // namespace oxa::webrtc::ice
