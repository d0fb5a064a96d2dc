/*
 * Exercises yamux sessions in two ways: client and server sessions joined by pipes or TCP, and one
 * session facing a RawPeer whose frames the test writes itself. The paired tests move data through
 * Open, Accept and the stream calls, then look at windows, half-close, reset and shutdown. The raw
 * tests send a chosen frame and check the error Accept returns, the logged line and the frames
 * that come back. Pings often serve as a barrier: frames are handled in order, so an answered ping
 * shows that whatever was sent before it has been processed. Fixtures declare their io threads
 * ahead of the sessions that run on them.
 */
#include "harness.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <numeric>
#include <set>

using oxa::base::Error;

namespace {

// The cast keeps the low eight bits of the shifted value: seed 1 gives 0, 16, 32 for the first
// three indexes. The sequence repeats every 2048 bytes, because 2048 * 131 >> 3 is a multiple of
// 256.
std::vector<std::byte> pattern(std::size_t n, unsigned seed) {
    std::vector<std::byte> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = std::byte((i * 131 + seed) >> 3);
    return v;
}

// Reads until EOF; anything else is a failure.
std::vector<std::byte> readAll(yx::Stream &s) {
    std::vector<std::byte> got;
    std::byte buf[8192];
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = s.read_some(net::buffer(buf), ec);
        // Stored before ec is looked at, so bytes delivered together with an error are not lost.
        got.insert(got.end(), buf, buf + n);
        if (ec == net::error::eof)
            return got;
        // Returns what has arrived so far instead of trying again, since a broken stream would
        // keep failing and the loop would not end.
        if (ec) {
            ADD_FAILURE() << ec.message();
            return got;
        }
    }
}

// EXPECT_TRUE records the failure but lets the test run on, so the result can be null. The threads
// of the echo test check for that and return early.
std::shared_ptr<yx::Stream> must(oxa::base::Result<std::shared_ptr<yx::Stream>> r) {
    EXPECT_TRUE(r.ok()) << r.err().Text();
    return r.ok() ? std::move(r).value() : nullptr;
}

// Accepts until the session fails and returns the failure.
Error acceptUntilFailure(yx::Session &s) {
    // A stream accepted on the way is dropped at the end of its pass, so a test may leave opened
    // streams in the queue before calling this.
    for (;;) {
        auto r = s.Accept();
        if (!r.ok())
            return r.err();
    }
}

enum class Kind { pipes, tcp };

class Pair : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        auto t = GetParam() == Kind::pipes ? PipePair() : TcpPair(io.io);
        client = yx::Session::Client(std::move(t.client), io.ex());
        server = yx::Session::Server(std::move(t.server), io.ex());
    }
    // Members are destroyed in reverse order, so the sessions go before the io threads. The other
    // way round, ~IoThreads could wait in join for operations of sessions that are still alive.
    IoThreads io;
    std::shared_ptr<yx::Session> client, server;
};

// Several streams at once, each echoed back by its own server task, one of them large
// enough to need many window updates.
TEST_P(Pair, EchoesStreamsBothWays) {
    std::vector<std::thread> echoes;
    std::thread acceptor([&] {
        for (int i = 0; i < 3; ++i) {
            auto s = must(server->Accept());
            if (!s)
                return;
            echoes.emplace_back([s] {
                auto data = readAll(*s);
                net::write(*s, net::buffer(data));
                s->CloseWrite();
            });
        }
    });
    // The sizes cover a single byte, a stream that fits the initial window of 262144 bytes, and
    // 8388608 bytes, which is 32 such windows and cannot pass unless the reader keeps granting
    // more.
    const std::size_t sizes[] = {1, 100000, 8u << 20};
    std::vector<std::thread> clients;
    for (unsigned i = 0; i < 3; ++i) {
        clients.emplace_back([&, i] {
            auto s = must(client->Open());
            if (!s)
                return;
            auto data = pattern(sizes[i], i);
            // The stream is written and read from two threads at once. The echo starts only after
            // this CloseWrite, because the server task reads to EOF before it writes anything
            // back.
            std::thread writer([&] {
                net::write(*s, net::buffer(data));
                s->CloseWrite();
            });
            auto back = readAll(*s);
            writer.join();
            EXPECT_TRUE(back == data) << "stream " << i << " size " << back.size();
        });
    }
    for (auto &t : clients)
        t.join();
    // The acceptor thread fills echoes, so it has to be joined before the vector is walked here;
    // until then it could still be growing.
    acceptor.join();
    for (auto &t : echoes)
        t.join();
    EXPECT_FALSE(client->Err());
    EXPECT_FALSE(server->Err());
    auto rtt = client->Ping();
    EXPECT_TRUE(rtt.ok());
}

// The lambda supplies the last part of the test name, as in
// Transports/Pair.EchoesStreamsBothWays/Tcp, in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Transports, Pair, ::testing::Values(Kind::pipes, Kind::tcp),
                         [](auto &i) { return i.param == Kind::pipes ? "Pipes" : "Tcp"; });

class Sessions : public ::testing::Test {
  protected:
    void SetUp() override {
        auto t = PipePair();
        client = yx::Session::Client(std::move(t.client), io.ex());
        server = yx::Session::Server(std::move(t.server), io.ex());
    }
    IoThreads io;
    std::shared_ptr<yx::Session> client, server;
};

TEST_F(Sessions, HalfCloseLetsTheOtherDirectionFinish) {
    auto c = must(client->Open());
    net::write(*c, net::buffer("request", 7));
    c->CloseWrite();
    auto s = must(server->Accept());
    auto req = readAll(*s); // ends with EOF because of the client's FIN
    EXPECT_EQ(req.size(), 7u);
    net::write(*s, net::buffer("response", 8)); // the server's half is still open
    s->CloseWrite();
    EXPECT_EQ(readAll(*c).size(), 8u);
    // The client closed its own half earlier, so a late write must fail locally with broken_pipe,
    // even though the stream worked in the other direction until just now.
    boost::system::error_code ec;
    c->write_some(net::buffer("x", 1), ec);
    EXPECT_EQ(ec, net::error::broken_pipe);
}

// A stream handed on by move (an HTTP server hands an upgraded stream to its handler and
// may later close its own, moved-from, handle): closing the old handle is harmless and the
// stream goes on.
TEST_F(Sessions, ClosingAMovedFromHandleLeavesTheStreamOpen) {
    auto c = must(client->Open());
    net::write(*c, net::buffer("a", 1));
    auto s = must(server->Accept());
    yx::Stream taken = std::move(*s);
    s->CloseWrite();
    s->Close();
    s->Reset();
    // The byte sent before the move must still be readable through the new handle, and a byte sent
    // back must arrive. Together they show that the three calls on the old handle closed neither
    // direction.
    std::byte b[1];
    EXPECT_EQ(taken.read_some(net::buffer(b)), 1u);
    net::write(taken, net::buffer("b", 1));
    EXPECT_EQ(c->read_some(net::buffer(b)), 1u);
}

TEST_F(Sessions, ResetEndsBothDirections) {
    auto c = must(client->Open());
    net::write(*c, net::buffer("a", 1));
    auto s = must(server->Accept());
    std::byte b[4];
    // Takes the only byte out of the buffer, so the read started next has nothing to return and
    // can end only through the reset. It does not matter whether that read begins before or after
    // Reset.
    EXPECT_EQ(s->read_some(net::buffer(b)), 1u);
    auto pending = std::async(std::launch::async, [&] {
        boost::system::error_code ec;
        s->read_some(net::buffer(b), ec);
        return ec;
    });
    c->Reset();
    EXPECT_EQ(pending.get(), net::error::connection_reset);
    boost::system::error_code ec;
    s->write_some(net::buffer("x", 1), ec);
    EXPECT_EQ(ec, net::error::connection_reset);
    // The resetting side must see an error as well; which one is left open here.
    c->read_some(net::buffer(b), ec);
    EXPECT_TRUE(ec);
    EXPECT_TRUE(client->Ping().ok()); // the session itself is unharmed
}

// A reader that stops reading: the sender fills exactly one window and then waits; the
// receiver never holds more than its window however the reads are cut afterwards.
TEST_F(Sessions, StalledReaderHoldsAtMostOneWindow) {
    constexpr std::size_t kWindow = yx::kInitialStreamWindow;
    auto c = must(client->Open());
    auto first = pattern(kWindow, 1);
    net::write(*c, net::buffer(first)); // fits the initial window: completes unread
    auto s = must(server->Accept());
    ASSERT_TRUE(client->Ping().ok()); // frames arrive in order: all data is in by now
    EXPECT_EQ(s->Buffered(), kWindow);

    auto more = pattern(3 * kWindow, 2);
    auto writer = std::async(std::launch::async, [&] {
        net::write(*c, net::buffer(more));
        c->CloseWrite();
    });
    // Pings belong to the session and use no stream window, so this one gets through while the
    // writer is held up on its stream.
    ASSERT_TRUE(client->Ping().ok());
    EXPECT_EQ(s->Buffered(), kWindow); // no window left: the writer waits

    std::vector<std::byte> got;
    // 1000 does not divide the window: 262144 bytes make 262 full reads and 144 bytes over. The
    // reads therefore end at points unrelated to window or frame sizes.
    std::byte buf[1000];
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = s->read_some(net::buffer(buf), ec);
        got.insert(got.end(), buf, buf + n);
        EXPECT_LE(s->Buffered(), kWindow);
        if (ec)
            break;
    }
    // net::write without an error code throws on failure, and get() rethrows that here. A writer
    // that failed thus cannot pass unnoticed.
    writer.get();
    EXPECT_EQ(got.size(), 4 * kWindow);
    // The loop samples the buffer only between reads, while this figure is the peak over the whole
    // run. Equality says that the window was filled once and never exceeded.
    EXPECT_EQ(s->MaxBuffered(), kWindow);
}

TEST(Backlog, OverflowIsRefusedWithRST) {
    LogCapture log;
    IoThreads io;
    auto t = PipePair();
    yx::Config flooding; // lets the client keep more unacknowledged streams than the server takes
    flooding.acceptBacklog = 1024;
    auto client = yx::Session::Client(std::move(t.client), io.ex(), flooding);
    auto server = yx::Session::Server(std::move(t.server), io.ex());
    std::vector<std::shared_ptr<yx::Stream>> opened;
    // Nothing is accepted during the loop, so the first 256 streams stay queued in the server,
    // whose configuration is the default one.
    for (int i = 0; i < 257; ++i)
        opened.push_back(must(client->Open()));
    // The 257th stream finds the backlog full.
    boost::system::error_code ec;
    std::byte b[1];
    // Blocks until the refusal arrives, which also means that the server has dealt with all 257
    // opens before the checks below.
    opened.back()->read_some(net::buffer(b), ec);
    EXPECT_EQ(ec, net::error::connection_reset);
    EXPECT_TRUE(log.WaitFor("[WARN] yamux: backlog exceeded, forcing connection reset"));
    // The refused stream must not disturb the others: the 256 queued ones come out in the order
    // they were opened, with the same identifiers on both sides.
    for (int i = 0; i < 256; ++i) {
        auto s = must(server->Accept());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->ID(), opened[std::size_t(i)]->ID());
    }
    EXPECT_FALSE(server->IsClosed());
}

TEST_F(Sessions, CloseFailsStreamsAndAccept) {
    auto c = must(client->Open());
    auto s = must(server->Accept());
    auto pending = std::async(std::launch::async, [&] {
        std::byte b[4];
        boost::system::error_code ec;
        c->read_some(net::buffer(b), ec);
        return ec;
    });
    server->Close();
    EXPECT_EQ(pending.get(), net::error::connection_aborted); // the client saw EOF
    // The side that called Close reports its own shutdown, while the other side only sees its
    // input end and reports EOF.
    EXPECT_EQ(acceptUntilFailure(*server).Text(), "session shutdown");
    EXPECT_EQ(acceptUntilFailure(*client).Text(), "EOF");
    EXPECT_TRUE(client->IsClosed());
    // The test still holds c, so the count shows that an ended session lets go of its streams
    // whether or not their handles are in use.
    EXPECT_EQ(client->NumStreams(), 0u);
}

TEST(SessionConfig, UnusableConfigurationEndsSessionWithItsError) {
    IoThreads io;
    auto t = PipePair();
    yx::Config cfg;
    cfg.maxStreamWindowSize = 1000; // below the protocol's initial window
    // The factory does not report the bad value itself. It returns a session that has already
    // ended, and the reason comes out of the first Accept.
    auto s = yx::Session::Server(std::move(t.server), io.ex(), cfg);
    EXPECT_EQ(acceptUntilFailure(*s).Text(), "maxStreamWindowSize must be at least 262144");
}

// Sessions come and go with their reader thread blocked on a peer that never writes.
TEST(SessionLifetime, DestroyingSessionsReleasesTheirThreads) {
    IoThreads io;
    for (int i = 0; i < 50; ++i) {
        auto t = PipePair();
        auto c = yx::Session::Client(std::move(t.client), io.ex());
        auto s = yx::Session::Server(std::move(t.server), io.ex());
        // The round trip proves that both sessions are up and reading before they are destroyed at
        // the end of the pass. If one left an operation behind, ~IoThreads would hang in join.
        ASSERT_TRUE(c->Ping().ok());
    }
}

// ---- a hand-written peer that misbehaves ----

struct Misbehaviour {
    // Becomes the suffix of the test name, so it must be unique among the cases and hold only
    // letters, digits or underscores.
    const char *name;
    std::function<void(RawPeer &)> act;
    const char *cause; // what Accept fails with afterwards
    // The test looks at the first character to decide whether to wait for a log line, so this may
    // be empty but must not be null.
    const char *logLine;
};

class RawServer : public ::testing::TestWithParam<Misbehaviour> {
  protected:
    IoThreads io;
};

TEST_P(RawServer, EndsSessionWithFirstCause) {
    LogCapture log;
    // Declared before the session so that it outlives it: the descriptors the test reads and
    // writes stay open until the session is gone.
    RawPeer peer;
    auto server = yx::Session::Server(std::move(peer.serverSide), io.ex());
    GetParam().act(peer);
    EXPECT_EQ(acceptUntilFailure(*server).Text(), GetParam().cause);
    // Accept and Err must agree, so the error is kept by the session and not just handed to
    // whichever call met it first.
    EXPECT_EQ(server->Err().Text(), GetParam().cause);
    EXPECT_TRUE(server->IsClosed());
    if (*GetParam().logLine) {
        EXPECT_TRUE(log.WaitFor(GetParam().logLine));
    }
    // The transport is closed: the peer reads to the end of the session's output.
    while (peer.Next()) {
    }
}

std::vector<std::byte> zeros(std::size_t n) {
    return std::vector<std::byte>(n);
}

// The braces in Send fill a header in the order version, type, flags, stream id, length. Version 0
// is the accepted one, and ping and go-away frames carry their value or code in the length field.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawServer,
    ::testing::Values(
        Misbehaviour{"EndOfInput", [](RawPeer &p) { p.CloseOut(); }, "EOF", ""},
        Misbehaviour{"BadVersion",
                     [](RawPeer &p) {
                         // Apart from its version this is an ordinary ping request, so nothing
                         // else in the frame can be the cause.
                         p.Send({1, yx::FrameType::ping, yx::kFlagSYN, 0, 1});
                         p.CloseOut(); // the later EOF is not the cause
                     },
                     "invalid protocol version: 1", "[ERR] yamux: invalid protocol version: 1"},
        Misbehaviour{"UnknownType",
                     [](RawPeer &p) {
                         p.Send({0, yx::FrameType(9), 0, 0, 0});
                     },
                     "invalid msg type: 9", "[ERR] yamux: invalid msg type: 9"},
        Misbehaviour{"WindowOverrun",
                     [](RawPeer &p) {
                         // One frame: in two, the test could accept and drop the stream
                         // between them, and a dropped stream grants its window back.
                         p.Send({0, yx::FrameType::data, yx::kFlagSYN, 1,
                                 yx::kInitialStreamWindow + 1},
                                zeros(yx::kInitialStreamWindow + 1));
                     },
                     "recv window exceeded", "[ERR] yamux: receive window exceeded (stream: 1)"},
        Misbehaviour{"DuplicateSYN",
                     [](RawPeer &p) {
                         // An update with SYN and length 0 opens stream 1 without adding to its
                         // window. The second, identical frame then claims an identifier already
                         // taken.
                         p.Send({0, yx::FrameType::windowUpdate, yx::kFlagSYN, 1, 0});
                         p.Send({0, yx::FrameType::windowUpdate, yx::kFlagSYN, 1, 0});
                     },
                     "duplicate stream initiated", "[ERR] yamux: duplicate stream declared"},
        Misbehaviour{"WrongParitySYN",
                     [](RawPeer &p) {
                         // Streams opened by a client have odd identifiers and those opened by a
                         // server even ones, so a server must turn down 2 from its peer.
                         p.Send({0, yx::FrameType::windowUpdate, yx::kFlagSYN, 2, 0});
                     },
                     "invalid stream id", "[ERR] yamux: invalid stream id 2"},
        Misbehaviour{"GoAwayProtocolError",
                     [](RawPeer &p) {
                         p.Send({0, yx::FrameType::goAway, 0, 0, yx::kGoAwayProtoErr});
                     },
                     "yamux protocol error", "[ERR] yamux: received protocol error go away"}),
    [](auto &i) { return std::string(i.param.name); });

TEST(RawServerFrames, ProtocolErrorSendsGoAway) {
    IoThreads io;
    RawPeer peer;
    auto server = yx::Session::Server(std::move(peer.serverSide), io.ex());
    // NextOf passes over other frames the session may send first. The go-away has to be written
    // before the transport closes, or the peer would find only EOF.
    peer.Send({3, yx::FrameType::data, 0, 1, 0});
    auto h = peer.NextOf(yx::FrameType::goAway);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->length, yx::kGoAwayProtoErr);
    EXPECT_FALSE(peer.Next()); // then the transport closes
}

TEST(RawServerFrames, AnswersPingsAndSurvivesStrayFrames) {
    LogCapture log;
    IoThreads io;
    RawPeer peer;
    auto server = yx::Session::Server(std::move(peer.serverSide), io.ex());
    // The four payload bytes must be consumed although no stream wants them. Left in the input,
    // they would be taken for the start of the next header, and the ping below would get no
    // answer.
    peer.Send({0, yx::FrameType::data, 0, 7, 4}, zeros(4));          // unknown stream
    peer.Send({0, yx::FrameType::windowUpdate, yx::kFlagFIN, 9, 0}); // ditto, no data
    peer.Send({0, yx::FrameType::ping, yx::kFlagSYN, 0, 4242});
    auto h = peer.NextOf(yx::FrameType::ping);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->flags, yx::kFlagACK);
    EXPECT_EQ(h->length, 4242u);
    EXPECT_TRUE(log.WaitFor("[WARN] yamux: Discarding data for stream: 7"));
    // A stream opened with data in its first frame, then FIN: accept acknowledges it and
    // the data comes before EOF.
    peer.Send({0, yx::FrameType::data, yx::kFlagSYN | yx::kFlagFIN, 1, 3}, zeros(3));
    auto s = must(server->Accept());
    auto ack = peer.NextOf(yx::FrameType::windowUpdate);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->streamID, 1u);
    EXPECT_TRUE(ack->Has(yx::kFlagACK));
    EXPECT_EQ(readAll(*s).size(), 3u);
    EXPECT_FALSE(server->IsClosed());
}

TEST(RawServerFrames, UnansweredKeepAliveEndsSession) {
    LogCapture log;
    IoThreads io;
    RawPeer peer;
    yx::Config cfg;
    cfg.keepAliveInterval = std::chrono::milliseconds(20);
    // This also limits the wait for a ping's answer: the first ping goes out after about 20 ms and
    // the session gives up roughly 100 ms later. The log names the missed deadline, while Accept
    // returns the keepalive error.
    cfg.connectionWriteTimeout = std::chrono::milliseconds(100);
    auto server = yx::Session::Server(std::move(peer.serverSide), io.ex(), cfg);
    auto ping = peer.NextOf(yx::FrameType::ping); // seen, never answered
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->flags, yx::kFlagSYN);
    EXPECT_EQ(acceptUntilFailure(*server).Text(), "keepalive timeout");
    EXPECT_TRUE(log.WaitFor("[ERR] yamux: keepalive failed: i/o deadline reached"));
}

TEST(RawServerFrames, AnsweredKeepAliveKeepsSessionAndUsesFreshValues) {
    IoThreads io;
    RawPeer peer;
    yx::Config cfg;
    cfg.keepAliveInterval = std::chrono::milliseconds(5);
    auto server = yx::Session::Server(std::move(peer.serverSide), io.ex(), cfg);
    std::vector<std::uint32_t> seen;
    for (int i = 0; i < 4; ++i) {
        auto p = peer.NextOf(yx::FrameType::ping);
        ASSERT_TRUE(p);
        seen.push_back(p->length);
        // The reply repeats the value of the request, which is how the session tells which ping
        // has been answered.
        peer.Send({0, yx::FrameType::ping, yx::kFlagACK, 0, p->length});
    }
    // A set drops duplicates, so its size equals that of the vector only if the four values all
    // differ.
    EXPECT_EQ(std::set<std::uint32_t>(seen.begin(), seen.end()).size(), seen.size());
    EXPECT_FALSE(server->IsClosed());
}

// ---- timers and go-away seen from the opening side ----

class RawClient : public ::testing::Test {
  protected:
    // Here the session is the client and the raw peer plays the server, in spite of the member's
    // name. Keepalive is off so that the only pings on the wire are those a test asks for. The
    // transport is moved out, so this works once per test.
    std::shared_ptr<yx::Session> start(yx::Config cfg) {
        cfg.enableKeepAlive = false;
        return yx::Session::Client(std::move(peer.serverSide), io.ex(), cfg);
    }
    // Declared first and so destroyed last: the log writer refers to this object and must remain
    // valid while the io threads can still log.
    LogCapture log;
    IoThreads io;
    RawPeer peer;
};

TEST_F(RawClient, UnacknowledgedOpenEndsSession) {
    yx::Config cfg;
    cfg.streamOpenTimeout = std::chrono::milliseconds(30);
    auto client = start(cfg);
    // Open returns without waiting for the peer, so the missing acknowledgement shows up only
    // later, when the timer ends the whole session.
    auto s = must(client->Open());
    auto syn = peer.NextOf(yx::FrameType::windowUpdate);
    ASSERT_TRUE(syn);
    EXPECT_EQ(syn->flags, yx::kFlagSYN);
    EXPECT_EQ(syn->streamID, 1u); // the client's first, odd identifier
    EXPECT_EQ(acceptUntilFailure(*client).Text(), "i/o deadline reached");
    EXPECT_TRUE(log.WaitFor("[ERR] yamux: aborted stream open: i/o deadline reached"));
}

TEST_F(RawClient, PeerThatNeverClosesItsHalfGetsRST) {
    yx::Config cfg;
    cfg.streamCloseTimeout = std::chrono::milliseconds(30);
    auto client = start(cfg);
    auto s = must(client->Open());
    // Takes the opening SYN off the wire. It is a window update too, and the next NextOf would
    // otherwise return it in place of the FIN.
    ASSERT_TRUE(peer.NextOf(yx::FrameType::windowUpdate));
    // Acknowledges the stream but never sends a FIN. After CloseWrite the client thus waits for
    // the peer's half until the 30 ms run out, then resets this one stream and keeps the session.
    peer.Send({0, yx::FrameType::windowUpdate, yx::kFlagACK, 1, 0});
    s->CloseWrite();
    auto fin = peer.NextOf(yx::FrameType::windowUpdate);
    ASSERT_TRUE(fin);
    EXPECT_TRUE(fin->Has(yx::kFlagFIN));
    auto rst = peer.NextOf(yx::FrameType::windowUpdate);
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->flags, yx::kFlagRST);
    EXPECT_EQ(rst->streamID, 1u);
    boost::system::error_code ec;
    std::byte b[1];
    s->read_some(net::buffer(b), ec);
    EXPECT_EQ(ec, net::error::connection_reset);
    EXPECT_FALSE(client->IsClosed());
}

TEST_F(RawClient, RemoteGoAwayRefusesNewStreams) {
    auto client = start({});
    peer.Send({0, yx::FrameType::goAway, 0, 0, yx::kGoAwayNormal});
    // A ping answered after the go-away: by then the session has seen it.
    auto ping = std::async(std::launch::async, [&] { return client->Ping().ok(); });
    // Ping blocks until it is answered, so it runs on another thread while this one reads the
    // request and sends the reply.
    auto p = peer.NextOf(yx::FrameType::ping);
    ASSERT_TRUE(p);
    peer.Send({0, yx::FrameType::ping, yx::kFlagACK, 0, p->length});
    EXPECT_TRUE(ping.get());
    auto r = client->Open();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().Text(), "remote end is not accepting connections");
    EXPECT_FALSE(client->IsClosed());
}

} // namespace
