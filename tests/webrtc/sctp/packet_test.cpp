/*
 * Builds SCTP packets by hand and checks three readers of them: the walk over the chunks, the
 * search for the peer's verification tag, and the test for user data. Tables pair each packet with
 * the expected answer, and the malformed ones fix where reading must stop. Checksums stay zero
 * throughout, so these cases exercise framing alone.
 */
#include "webrtc/sctp/packet.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace oxa::webrtc::sctp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Ports 5000, verification tag 0xA1B2C3D4, checksum left zero (neither walk reads it).
Bytes packet(const Bytes &chunks, std::uint32_t tag = 0xA1B2C3D4) {
    Bytes p = {0x13, 0x88, 0x13, 0x88};
    // The tag goes out most significant byte first, as network order requires.
    for (int shift : {24, 16, 8, 0})
        p.push_back(std::uint8_t(tag >> shift));
    // Growing from 8 to 12 bytes zero-fills the checksum and puts the first chunk at offset 12,
    // the offset the walk cases expect.
    p.resize(12);
    p.insert(p.end(), chunks.begin(), chunks.end());
    return p;
}

TEST(Packet, ChunkWalkHandsOutEachHeaderAndStopsAfterOneThatIsNotWhole) {
    struct Seen {
        std::size_t offset;
        std::uint8_t type;
        bool whole;
        bool operator==(const Seen &) const = default;
    };
    // Chunks start on four-byte boundaries: a length of 5 takes 8 bytes, so the next chunk is at
    // 12 + 8 = 20. A length of 2 cannot cover the four-byte header and gives no way to find the
    // next chunk, so that one is reported as not whole and ends the walk. Three trailing bytes
    // cannot hold a header and are not reported at all.
    struct Case {
        const char *what;
        Bytes packet;
        std::vector<Seen> want;
    } cases[] = {
        {"common header only", packet({}), {}},
        {"a length of 5 padded to 8, then a chunk",
         packet({3, 0, 0, 5, 9, 0, 0, 0, 4, 0, 0, 4}),
         {{12, 3, true}, {20, 4, true}}},
        {"a length below the header hides what follows",
         packet({3, 0, 0, 2, 0, 0, 0, 4}),
         {{12, 3, false}}},
        {"a length past the end", packet({0, 0, 0, 40, 1, 2, 3, 4}), {{12, 0, false}}},
        {"three bytes after a whole chunk", packet({4, 0, 0, 4, 5, 0, 0}), {{12, 4, true}}},
    };
    for (const auto &c : cases) {
        std::vector<Seen> got;
        for (ChunkWalk walk(c.packet); auto chunk = walk.Next();)
            got.push_back({chunk->offset, chunk->type, chunk->whole});
        EXPECT_TRUE(got == c.want) << c.what << ": " << got.size() << " chunks";
    }
}

TEST(Packet, PeerTagComesFromPacketsWithAWholeChunkThatNamesThePeer) {
    const Bytes sack = {3, 0, 0, 16, 0, 0, 0, 9, 0, 1, 0, 0, 0, 0, 0, 0};
    // Flag bit 0 of ABORT (6) and SHUTDOWN COMPLETE (14) is the T bit. When it is set the sender
    // has reflected the tag it received, which is ours, so the header says nothing about the
    // peer's.
    struct Case {
        const char *what;
        Bytes packet;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"SACK", packet(sack), 0xA1B2C3D4u},
        {"ABORT without the T bit", packet({6, 0, 0, 4}), 0xA1B2C3D4u},
        {"ABORT reflecting our tag", packet({6, 1, 0, 4}), std::nullopt},
        {"SHUTDOWN COMPLETE reflecting our tag", packet({14, 1, 0, 4}), std::nullopt},
        {"INIT, which has no tag yet", packet({1, 0, 0, 20}, 0), std::nullopt},
        {"common header only", packet({}), std::nullopt},
        {"one byte of a chunk", packet({3}), std::nullopt},
        {"three bytes of a chunk", packet({3, 0, 0}), std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PeerTag(c.packet), c.want) << c.what;
}

TEST(Packet, CarriesDataFindsUserDataAmongWellFramedChunks) {
    const Bytes sack = {3, 0, 0, 16, 0, 0, 0, 9, 0, 1, 0, 0, 0, 0, 0, 0};
    // Length 17 is the 16-byte DATA header and one byte of payload, 42; three bytes of padding
    // bring it to 20 and do not count in the length.
    const Bytes data = {0, 7, 0, 17, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 53, 42, 0, 0, 0};
    // A bare I-DATA header is enough here: the answer depends on the chunk's type and framing, not
    // on its payload.
    const Bytes idata = {64, 7, 0, 4};
    auto join = [](Bytes a, const Bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // In the fourth case a real DATA chunk is present, but the length of 2 before it hides where
    // it starts, so the answer is false.
    struct Case {
        const char *what;
        Bytes packet;
        bool want;
    } cases[] = {
        {"DATA", packet(data), true},
        {"I-DATA after a SACK", packet(join(sack, idata)), true},
        {"SACK alone", packet(sack), false},
        {"DATA behind a chunk shorter than its header", packet(join({3, 0, 0, 2}, data)), false},
        {"common header only", packet({}), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CarriesData(c.packet), c.want) << c.what;
}

} // namespace
} // namespace oxa::webrtc::sctp
