/*
 * Runs the signalling reader and writer loops on threads at one end of an in-memory connection
 * while the test plays the peer at the other. The reader sorts incoming messages into queues for
 * candidates, descriptions and binary packets; the writers turn queued items into JSON envelopes.
 * When the reader ends, it closes its connection and cancels the context with its error as the
 * cause, and the tests wait for those effects instead of sleeping.
 */
#include "whip/signal.h"

#include "memconn.h"

#include <gtest/gtest.h>

#include <thread>

using namespace oxa;
using namespace oxa::whip;
using namespace oxa::whip::test;
using webrtc::sdp::ICECandidateInit;
using webrtc::sdp::SessionDescriptionInit;

namespace {

struct Reader {
    explicit Reader(std::string_view accept, bool dropBinary = false) {
        q.descriptionType = accept;
        q.candidates = base::Chan<ICECandidateInit>(kCandidateQueue);
        q.dropBinary = dropBinary;
        std::tie(ctx, cancel) = base::WithCancel(base::Background());
        std::tie(local, remote) = MemPair();
        // Started last, because the loop uses the queues, context and connection from its own
        // thread as soon as it runs.
        task = std::thread([this] { result = RunReader(ctx, cancel, *local, q); });
    }
    // Cancelling comes first, or the join could wait forever on a reader blocked in a read or a
    // hand-over. The join must happen before the members the thread refers to are destroyed.
    ~Reader() {
        cancel();
        task.join();
    }
    void send(MessageType t, std::string_view s) {
        ASSERT_FALSE(remote->Write(base::Background(), t, s));
    }

    ReaderQueues q;
    base::Context ctx;
    base::CancelFunc cancel;
    std::shared_ptr<MemConn> local, remote;
    base::Error result;
    std::thread task;
};

} // namespace

TEST(Reader, SortsMessagesUntilOneDoesNotDecode) {
    Reader r("offer");
    // The peer writes from its own thread because the reader can block handing over an item; with
    // one thread, writing and draining could stall each other.
    std::thread peer([&] {
        r.send(MessageType::Text, R"({"Type":"candidate","Data":{"candidate":"candidate:c1"}})");
        r.send(MessageType::Binary, "wg packet");
        // The type's value is matched by case, so "Offer" is skipped without ending the reader.
        // Key names are not: the next message spells them in lower case and is accepted.
        r.send(MessageType::Text, R"({"Type":"Offer","Data":{"type":"offer","sdp":"ignored"}})");
        r.send(MessageType::Text, R"({"type":"offer","data":{"type":"offer","sdp":"v=0"}})");
        r.send(MessageType::Text, R"({"Type":"candidate","Data":"not an object"})");
    });
    auto c = r.q.candidates.Recv(base::Background());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->candidate, "candidate:c1");
    auto p = r.q.msgs.Recv(base::Background());
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, B("wg packet"));
    auto d = r.q.descriptions.Recv(base::Background());
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->sdp, "v=0") << "the ignored \"Offer\" never reached the queue";
    peer.join();

    // Closing the connection and cancelling the context are separate effects, so each is waited
    // for before it is inspected.
    r.local->WaitClosed();
    r.ctx.Wait();
    auto closed = r.local->Closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, kCloseInvalidPayload);
    EXPECT_EQ(closed->reason, "failed to unmarshal JSON");
    EXPECT_TRUE(r.ctx.Cause().Text().starts_with("read got error. json: cannot unmarshal"))
        << r.ctx.Cause().Text();
    EXPECT_TRUE(r.ctx.Cause().Cause()) << "the reader's error stays reachable";
    // Closed queues matter to receivers on a background context, which would otherwise wait
    // forever.
    EXPECT_TRUE(base::Is(r.q.descriptions.Recv(base::Background()).err(), base::ErrChanClosed));
    EXPECT_TRUE(base::Is(r.q.candidates.Recv(base::Background()).err(), base::ErrChanClosed));
}

TEST(Reader, NoWebSocketFlagDropsPackets) {
    Reader r("answer", true);
    r.send(MessageType::Binary, "wg packet");
    // The candidate is a marker: messages are handled in order, so once it arrives the packet
    // before it has been dealt with, and an empty msgs queue means dropped, not late.
    r.send(MessageType::Text, R"({"Type":"candidate","Data":{"candidate":"candidate:c1"}})");
    ASSERT_TRUE(r.q.candidates.Recv(base::Background()).ok());
    EXPECT_TRUE(base::Is(r.q.msgs.TryRecv().err(), base::ErrChanEmpty));
}

TEST(Reader, PeerCloseAndOwnCancellationEndIt) {
    {
        Reader r("answer");
        ASSERT_FALSE(r.remote->Close(kCloseNormal, ""));
        r.ctx.Wait();
        EXPECT_TRUE(r.ctx.Cause().Text().starts_with("read got error. ")) << r.ctx.Cause().Text();
    }
    {
        // Blocked handing over an answer nobody takes: the exchange's end frees it.
        Reader r("answer");
        r.send(MessageType::Text, R"({"Type":"answer","Data":{"type":"answer","sdp":"v=0"}})");
        // The cancel may land before the reader has picked up the answer; the same close code is
        // expected either way.
        r.cancel();
        r.local->WaitClosed();
        EXPECT_EQ(r.local->Closed()->code, kCloseInvalidPayload);
    }
}

TEST(Writers, SendEnvelopesAndEndOnAFailedWrite) {
    std::shared_ptr<MemConn> local, remote;
    std::tie(local, remote) = MemPair();
    base::Context ctx;
    base::CancelFunc cancel;
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    base::Chan<ICECandidateInit> candidates(kCandidateQueue);
    base::Chan<SessionDescriptionInit> offers;
    std::thread cw([&] { RunCandidateWriter(ctx, *local, candidates); });
    std::thread ow([&] { RunDescriptionWriter(ctx, *local, offers, PaylodTypeOffer); });

    ASSERT_FALSE(offers.Send(base::Background(), {webrtc::sdp::SdpType::offer, "v=0"}));
    auto m = remote->Read(base::Background());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->type, MessageType::Text);
    EXPECT_EQ(Text(*m), R"({"Type":"offer","Data":{"type":"offer","sdp":"v=0"}})");
    ASSERT_TRUE(candidates.TrySend(webrtc::sdp::CandidateToJSON("1 1 udp 1 h 9 typ host")));
    m = remote->Read(base::Background());
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(Text(*m).starts_with(R"({"Type":"candidate","Data":{"candidate":"candidate:1 1)"));

    // With the connection gone, the next item's write fails and each writer ends.
    ASSERT_FALSE(remote->Close(kCloseNormal, ""));
    ASSERT_TRUE(candidates.TrySend(webrtc::sdp::CandidateToJSON("2 1 udp 1 h 9 typ host")));
    ASSERT_FALSE(offers.Send(base::Background(), {webrtc::sdp::SdpType::offer, "v=0"}));
    // Joining before cancel() shows that the failed writes ended the writers, not the context.
    cw.join();
    ow.join();
    cancel();
}
