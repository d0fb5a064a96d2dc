/*
 * Checks the yamux frame header codec and the incremental parser built for input that arrives in
 * arbitrary pieces. Headers are encoded, compared with their exact bytes, decoded again and then
 * validated as a separate step. For the parser, a stream of several frames is fed whole and in
 * chunks of various sizes, and the events must add up to the same result. The parser takes its
 * input through a span that it shortens as it goes, and it keeps unfinished frames, as well as an
 * error once met, from one call to the next.
 */
#include "yamux/frame.h"

#include <gtest/gtest.h>

#include <vector>

using namespace oxa::yamux;

namespace {
// Takes ints because std::byte has no implicit conversion from the literals used in the tables.
std::vector<std::byte> bytes(std::initializer_list<int> v) {
    std::vector<std::byte> out;
    for (int b : v)
        out.push_back(std::byte(b));
    return out;
}
} // namespace

TEST(Frame, CodecTable) {
    // The 12 bytes are version, type, two of flags, four of stream ID and four of length, each
    // number with its high byte first. ACK | FIN is 2 | 4 = 6, so the second row carries 0, 6 as
    // its flags.
    struct Case {
        Header h;
        std::vector<std::byte> wire;
        const char *err; // Validate's text, or nullptr
    } cases[] = {
        {{0, FrameType::data, kFlagSYN, 1, 5},
         bytes({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5}),
         nullptr},
        {{0, FrameType::windowUpdate, kFlagACK | kFlagFIN, 0x01020304, 0x40000},
         bytes({0, 1, 0, 6, 1, 2, 3, 4, 0, 4, 0, 0}),
         nullptr},
        {{0, FrameType::ping, kFlagACK, 0, 0xdeadbeef},
         bytes({0, 2, 0, 2, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}),
         nullptr},
        {{0, FrameType::goAway, 0, 0, kGoAwayInternalErr},
         bytes({0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}),
         nullptr},
        {{0, FrameType::data, kFlagRST, 0xffffffff, 0},
         bytes({0, 0, 0, 8, 255, 255, 255, 255, 0, 0, 0, 0}),
         nullptr},
        {{1, FrameType::data, 0, 1, 0},
         bytes({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}),
         "invalid protocol version: 1"},
        {{0, FrameType(4), 0, 1, 0},
         bytes({0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}),
         "invalid msg type: 4"},
    };
    for (const auto &c : cases) {
        auto enc = Encode(c.h);
        EXPECT_EQ(std::vector<std::byte>(enc.begin(), enc.end()), c.wire);
        // The two invalid rows must survive the round trip as well: Decode reports what is on the
        // wire, and only Validate judges it.
        Header d = Decode(std::span<const std::byte, kHeaderSize>(c.wire.data(), kHeaderSize));
        EXPECT_EQ(d, c.h);
        auto err = Validate(d);
        EXPECT_EQ(err ? err.Text() : "", c.err ? c.err : "");
    }
}

// However the stream is cut, the parser yields the same headers and payload bytes, with
// the payload's end marked on its last piece.
TEST(Frame, ParserIndependentOfChunking) {
    std::vector<std::byte> in;
    // `payload` is separate from the header's length because only data frames are followed by that
    // many bytes. In a window update the 1000 is an amount of window, and nothing follows it.
    auto add = [&](Header h, std::size_t payload) {
        auto b = Encode(h);
        in.insert(in.end(), b.begin(), b.end());
        for (std::size_t i = 0; i < payload; ++i)
            in.push_back(std::byte(i * 7));
    };
    add({0, FrameType::data, kFlagSYN, 1, 300}, 300);
    add({0, FrameType::windowUpdate, 0, 1, 1000}, 0);
    add({0, FrameType::data, kFlagFIN, 1, 0}, 0);
    add({0, FrameType::ping, kFlagSYN, 0, 9}, 0);
    add({0, FrameType::data, 0, 3, 5}, 5);

    struct Got {
        std::vector<Header> headers;
        std::vector<std::byte> payload;
        int lastMarks = 0;
    };
    auto run = [&](std::size_t chunk) {
        Got g;
        // Lives outside the chunk loop, since a header or payload cut by one chunk is continued in
        // the next.
        FrameParser p;
        for (std::size_t off = 0; off < in.size(); off += chunk) {
            std::span<const std::byte> s(in.data() + off, std::min(chunk, in.size() - off));
            oxa::base::Error err;
            // One call returns at most one event and moves `s` past the bytes used. It returns
            // nothing when it needs more input, so `s` must then be empty and `err` unset.
            while (auto ev = p.Next(s, err)) {
                if (ev->isPayload)
                    g.payload.insert(g.payload.end(), ev->payload.begin(), ev->payload.end());
                else
                    g.headers.push_back(ev->header);
                g.lastMarks += ev->last;
            }
            EXPECT_FALSE(err);
            EXPECT_TRUE(s.empty());
        }
        return g;
    };
    Got whole = run(in.size());
    ASSERT_EQ(whole.headers.size(), 5u);
    EXPECT_EQ(whole.payload.size(), 305u);
    // Two marks come from the payloads of 300 and 5 bytes, the other three from the headers of
    // frames without payload.
    EXPECT_EQ(whole.lastMarks, 5); // one per frame
    // Headers are 12 bytes long: 1 and 5 cut every header, 12 matches its length exactly, and 13
    // lets the first payload byte arrive together with its header.
    for (std::size_t chunk : {1u, 5u, 12u, 13u, 100u}) {
        Got g = run(chunk);
        EXPECT_EQ(g.headers, whole.headers) << chunk;
        EXPECT_EQ(g.payload, whole.payload) << chunk;
        EXPECT_EQ(g.lastMarks, whole.lastMarks) << chunk;
    }
}

TEST(Frame, ParserStopsAtInvalidHeader) {
    auto good = Encode({0, FrameType::ping, kFlagSYN, 0, 1});
    auto bad = Encode({2, FrameType::ping, kFlagSYN, 0, 1});
    std::vector<std::byte> in(good.begin(), good.end());
    in.insert(in.end(), bad.begin(), bad.end());
    in.insert(in.end(), good.begin(), good.end());
    FrameParser p;
    std::span<const std::byte> s(in);
    oxa::base::Error err;
    ASSERT_TRUE(p.Next(s, err));
    EXPECT_FALSE(p.Next(s, err));
    EXPECT_EQ(err.Text(), "invalid protocol version: 2");
    // A fresh Error, so the value compared below must have been set by this second call. The good
    // header that ends the input is never reached: after a failure the parser stays failed.
    oxa::base::Error again;
    EXPECT_FALSE(p.Next(s, again));
    EXPECT_EQ(again, err);
}
