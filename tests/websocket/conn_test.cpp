// Whole-message reads and writes, the read limit, close statuses, concurrent writers, and
// cancellation that leaves no descriptor or thread behind.
#include "fixture.h"

#include <atomic>

namespace oxa::websocket::testing {
namespace {

using base::Background;

TEST(Conn, MessagesKeepTheirTypeAndTheReadLimitIsExact) {
    Server srv;
    auto p = Connect(srv);
    ASSERT_TRUE(p.client && p.server);
    EXPECT_FALSE(p.client->Write(Background(), MessageType::Text, "{\"Type\":\"offer\"}"));
    EXPECT_FALSE(p.client->Write(Background(), MessageType::Binary, std::string(kReadLimit, 'b')));
    EXPECT_FALSE(p.client->Write(Background(), MessageType::Binary, ""));
    auto m = p.server->Read(Background());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->type, MessageType::Text);
    EXPECT_EQ(m->data, "{\"Type\":\"offer\"}");
    m = p.server->Read(Background());
    ASSERT_TRUE(m.ok()) << m.err().Text();
    EXPECT_EQ(m->type, MessageType::Binary);
    EXPECT_EQ(m->data, std::string(kReadLimit, 'b'));
    m = p.server->Read(Background());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->data, "");

    // One byte more ends the connection, and the sender learns why.
    EXPECT_FALSE(
        p.client->Write(Background(), MessageType::Binary, std::string(kReadLimit + 1, 'b')));
    m = p.server->Read(Background());
    ASSERT_FALSE(m.ok());
    auto r = p.client->Read(Background());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CloseStatusOf(r.err()), (CloseStatus{kStatusMessageTooBig, ""})) << r.err().Text();
}

// A message far beyond the limit: the reader drops the rest of it while it closes, so the
// sender's write completes and the sender reads the 1009 instead of a reset.
TEST(Conn, SenderOfAnOversizedMessageReadsTheClose) {
    for (std::size_t size : {kReadLimit + 1, std::size_t(4) << 20}) {
        Server srv;
        auto p = Connect(srv);
        ASSERT_TRUE(p.client && p.server);
        std::thread reader([&] { EXPECT_FALSE(p.server->Read(Background()).ok()); });
        base::Error wrote =
            p.client->Write(Background(), MessageType::Binary, std::string(size, 'b'));
        EXPECT_FALSE(wrote) << size << ": " << wrote.Text();
        auto r = p.client->Read(Background());
        reader.join();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(CloseStatusOf(r.err()), (CloseStatus{kStatusMessageTooBig, ""}))
            << size << ": " << r.err().Text();
    }
}

// The peer's close as the reader sees it: 1000 and 1001 are a plain end of stream, every
// other status comes with its code and reason.
TEST(Conn, PeerCloseStatusReachesTheReader) {
    struct Case {
        int code;
        std::string reason;
        bool eof;
    } cases[] = {
        {kStatusNormalClosure, "clear src", true},
        {kStatusGoingAway, "", true},
        {kStatusInvalidFramePayloadData, "failed to unmarshal JSON", false},
        {4400, "", false},
        {4406, "WireGuard reject you", false},
        {4503, "wg device is not up", false},
        {4401, std::string(200, 'r'), false}, // cut to what a close frame holds
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.code);
        Server srv;
        auto p = Connect(srv);
        ASSERT_TRUE(p.client && p.server);
        std::thread closer([&] { EXPECT_FALSE(p.server->Close(tc.code, tc.reason)); });
        auto r = p.client->Read(Background());
        closer.join();
        ASSERT_FALSE(r.ok());
        const std::string want = tc.reason.substr(0, kMaxCloseReason);
        if (tc.eof) {
            EXPECT_EQ(r.err(), ErrEOF);
        } else {
            EXPECT_TRUE(base::Is(r.err(), ErrCloseReceived));
            EXPECT_EQ(CloseStatusOf(base::Wrapf(r.err(), "read got error. {}", r.err().Text())),
                      (CloseStatus{tc.code, want}));
        }
        EXPECT_EQ(p.client->PeerClose(), (CloseStatus{tc.code, want}));
        // Closing again changes nothing and says so.
        EXPECT_TRUE(p.server->Close(kStatusNormalClosure, ""));
        EXPECT_FALSE(p.server->Write(Background(), MessageType::Text, "late").Text().empty());
    }
    EXPECT_EQ(CloseStatusOf(base::Error::New("4406 WireGuard reject you")), std::nullopt);
}

// Writers on many tasks while the same connection reads: every message arrives whole and
// each writer's messages stay in order.
TEST(Conn, ConcurrentWritersAreSerialisedWhileReading) {
    Server srv;
    auto p = Connect(srv);
    ASSERT_TRUE(p.client && p.server);
    constexpr int kWriters = 4, kEach = 200;
    std::thread echo([&] {
        for (;;) {
            auto m = p.server->Read(Background());
            if (!m.ok())
                return;
            if (p.server->Write(Background(), m->type, m->data))
                return;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                // Sizes vary so that frames of different writers would interleave if they could.
                std::string msg = std::to_string(w) + ":" + std::to_string(i) + ":" +
                                  std::string(std::size_t(i * 37 % 5000), char('a' + w));
                ASSERT_FALSE(p.client->Write(Background(), MessageType::Binary, msg));
            }
        });
    std::vector<int> next(kWriters, 0);
    for (int n = 0; n < kWriters * kEach; ++n) {
        auto m = p.client->Read(Background());
        ASSERT_TRUE(m.ok()) << m.err().Text();
        int w = m->data[0] - '0';
        ASSERT_TRUE(w >= 0 && w < kWriters);
        int i = next[w]++;
        EXPECT_EQ(m->data, std::to_string(w) + ":" + std::to_string(i) + ":" +
                               std::string(std::size_t(i * 37 % 5000), char('a' + w)));
    }
    for (auto &t : writers)
        t.join();
    EXPECT_FALSE(p.client->Close(kStatusNormalClosure, ""));
    echo.join();
}

// A context that ends mid-read or mid-write drops the connection; the operation returns
// the context's error, the peer sees the connection end, and nothing is left open.
TEST(Conn, CancellationMidReadAndMidWriteLeavesNothingOpen) {
    Server srv;
    { // the io threads and the timer thread start on first use
        auto warm = Connect(srv);
        auto [ctx, cancel] = base::WithTimeout(Background(), std::chrono::seconds(1));
    }
    const std::size_t fds = OpenDescriptors(), threads = Threads();
    {
        auto p = Connect(srv);
        ASSERT_TRUE(p.client && p.server);
        // Nothing arrives: the read is certainly under way when the deadline passes.
        auto [ctx, cancel] = base::WithTimeout(Background(), std::chrono::milliseconds(50));
        auto r = p.client->Read(ctx);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(base::Is(r.err(), base::DeadlineExceeded)) << r.err().Text();
        EXPECT_FALSE(p.server->Read(Background()).ok());
    }
    {
        auto p = Connect(srv);
        ASSERT_TRUE(p.client && p.server);
        // Nobody reads: 64 MiB cannot leave the socket buffers, so the write is still
        // waiting when the deadline passes.
        auto [ctx, cancel] = base::WithTimeout(Background(), std::chrono::milliseconds(100));
        auto err = p.client->Write(ctx, MessageType::Binary, std::string(64u << 20, 'w'));
        EXPECT_TRUE(base::Is(err, base::DeadlineExceeded)) << err.Text();
        EXPECT_FALSE(p.server->Read(Background()).ok());
    }
    EXPECT_EQ(OpenDescriptors(), fds);
    EXPECT_EQ(Threads(), threads);
}

} // namespace
} // namespace oxa::websocket::testing
