// The TURN allocation core against a scripted server, on an injected clock.
#include "webrtc/ice/turn_allocation.h"
#include "webrtc/ice/turn_framing.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace oxa::webrtc::ice {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using Ep = boost::asio::ip::udp::endpoint;
using stun::Class;
namespace attr = stun::attr;
namespace method = stun::method;

const Ep kRelayed(make_address("192.0.2.1"), 50000);
const Ep kMapped(make_address("198.51.100.7"), 40000);
const Ep kPeer(make_address("203.0.113.9"), 6000);

// Keeps the datagram beside its decoded form, since CheckIntegrity needs both.
struct Sent {
    stun::Message msg;
    std::vector<std::uint8_t> raw;
};

// Plays the server: decodes what the core transmits and answers it.
class TurnAllocationTest : public ::testing::Test {
  protected:
    TurnAllocation::Time t0 = TurnAllocation::Clock::now();
    // The injected clock. The helpers pass it to the core, and it moves only when at or allocate
    // sets it.
    TurnAllocation::Time now = t0;
    // Must match the user and password in settings and the realm given in the 401 answers;
    // otherwise the core would ignore what the scripted server signs.
    std::vector<std::uint8_t> key = stun::LongTermKey("user", "realm.test", "secret");
    std::vector<Sent> sent; // STUN messages, oldest first
    std::vector<std::vector<std::uint8_t>> channelData;
    std::vector<TurnAllocation::Action> events; // everything but Transmit and Forget

    TurnAllocation::Settings settings(bool stream = false) {
        TurnAllocation::Settings s;
        s.username = "user";
        s.password = "secret";
        s.stream = stream;
        return s;
    }

    // Has to run after each call that may queue actions, because the core sends nothing itself. It
    // sorts the queued actions into the three vectors. An ASSERT failing in here ends only this
    // function, not the calling test.
    void drain(TurnAllocation &a) {
        for (auto &act : a.TakeActions()) {
            if (auto *t = std::get_if<TurnAllocation::Transmit>(&act)) {
                // The first byte tells ChannelData from STUN. ChannelData has to be taken out
                // first, as Decode would refuse it.
                if (IsChannelData(t->bytes[0])) {
                    channelData.push_back(t->bytes);
                    continue;
                }
                auto m = stun::Decode(t->bytes);
                ASSERT_TRUE(m.ok()) << m.err().Text();
                // Only requests expect an answer, so only they carry a transaction id; indications
                // are sent once and forgotten.
                EXPECT_EQ(t->transaction.has_value(), m->cls == Class::request);
                sent.push_back({*m, t->bytes});
            } else if (!std::holds_alternative<TurnAllocation::Forget>(act)) {
                events.push_back(std::move(act));
            }
        }
    }

    // Needs a non-empty sent. The reference dies when drain next adds to sent, so tests that use
    // the message after an answer copy it first.
    const Sent &last() { return sent.back(); }

    // Replies to req under its own transaction id, which is how the core matches the reply, then
    // collects what the core does next. req may point into sent, because it is read only before
    // drain runs.
    void answer(TurnAllocation &a, const stun::Message &req, Class cls,
                std::function<void(stun::Message &)> fill, bool sign = true) {
        stun::Message r(req.method, cls, req.transaction);
        if (fill)
            fill(r);
        // An empty key leaves MESSAGE-INTEGRITY out of the encoded answer.
        a.OnStun(stun::Encode(r, sign ? std::span<const std::uint8_t>(key)
                                      : std::span<const std::uint8_t>{}),
                 now);
        drain(a);
    }
    // Sends an error answer; more can add attributes such as realm and nonce. 401 and 438 go out
    // unsigned, as they come when the credentials or the nonce are not yet agreed, and all other
    // codes are signed.
    void error(TurnAllocation &a, const stun::Message &req, int code,
               std::function<void(stun::Message &)> more = nullptr) {
        answer(
            a, req, Class::error,
            [&](stun::Message &r) {
                r.AddErrorCode(code, "x");
                if (more)
                    more(r);
            },
            code != 401 && code != 438);
    }

    // Start, 401, signed Allocate, success: the allocation every other test starts from.
    void allocate(TurnAllocation &a) {
        // Back to t0, so that tests which allocate again in a loop can give their times from the
        // same origin.
        now = t0;
        a.Start(now);
        drain(a);
        error(a, last().msg, 401, [](stun::Message &r) {
            r.AddString(attr::kRealm, "realm.test");
            r.AddString(attr::kNonce, "n1");
        });
        // last() is now the signed retry that the 401 provoked, not the first request. The
        // lifetime of 600 s puts the first refresh at 540 s.
        answer(a, last().msg, Class::success, [](stun::Message &r) {
            r.AddXorAddress(attr::kXorRelayedAddress, kRelayed);
            r.AddXorAddress(attr::kXorMappedAddress, kMapped);
            r.AddU32(attr::kLifetime, 600);
        });
        ASSERT_EQ(a.GetState(), TurnAllocation::State::allocated);
        // Drops the traffic of the setup, so tests count only what they cause. channelData is not
        // touched here.
        events.clear();
        sent.clear();
    }

    // Jumps to d after t0, not after the previous call, and fires the timer once. now stays there
    // for the answers and sends that follow.
    void at(TurnAllocation &a, std::chrono::milliseconds d) {
        now = t0 + d;
        a.OnTimer(now);
        drain(a);
    }

    // Text of the first Failed event collected so far, or an empty string if there is none. A test
    // that loops over cases has to clear events between them, or an earlier failure would be found
    // again.
    std::string failure() {
        for (auto &e : events)
            if (auto *f = std::get_if<TurnAllocation::Failed>(&e))
                return f->err.Text();
        return {};
    }
};

TEST_F(TurnAllocationTest, AllocatesWithLongTermCredentialsAndRefreshesBeforeTheLifetimeEnds) {
    TurnAllocation a(settings());
    a.Start(now);
    drain(a);
    ASSERT_EQ(sent.size(), 1u);
    // A copy, because the next drain adds to sent and may move its elements.
    auto first = sent[0];
    EXPECT_TRUE(first.msg.Is(method::kAllocate, Class::request));
    // The protocol number takes the top byte of the 32-bit value and the other three are zero; 17
    // is UDP.
    EXPECT_EQ(first.msg.GetU32(attr::kRequestedTransport), 17u << 24);
    // Realm and nonce are not known before the 401, so there is nothing to sign with yet.
    EXPECT_FALSE(first.msg.Has(attr::kMessageIntegrity));

    error(a, first.msg, 401, [](stun::Message &r) {
        r.AddString(attr::kRealm, "realm.test");
        r.AddString(attr::kNonce, "n1");
    });
    ASSERT_EQ(sent.size(), 2u);
    auto &signedAlloc = sent[1];
    // The retry is a new request, not a retransmission, so it needs its own id.
    EXPECT_NE(signedAlloc.msg.transaction, first.msg.transaction);
    EXPECT_EQ(signedAlloc.msg.GetString(attr::kUsername), "user");
    EXPECT_EQ(signedAlloc.msg.GetString(attr::kRealm), "realm.test");
    EXPECT_EQ(signedAlloc.msg.GetString(attr::kNonce), "n1");
    EXPECT_TRUE(stun::CheckIntegrity(signedAlloc.raw, signedAlloc.msg, key));

    // An answer that does not carry our key's integrity is not the server's: ignored.
    stun::Message forged(method::kAllocate, Class::success, signedAlloc.msg.transaction);
    forged.AddXorAddress(attr::kXorRelayedAddress, Ep(make_address("10.6.6.6"), 1));
    a.OnStun(stun::Encode(forged, stun::LongTermKey("user", "realm.test", "guess")), now);
    drain(a);
    // The forged answer has the right transaction id, so the wrong key alone must keep it from
    // completing the allocation.
    EXPECT_EQ(a.GetState(), TurnAllocation::State::requestedAllocation);

    answer(a, signedAlloc.msg, Class::success, [](stun::Message &r) {
        r.AddXorAddress(attr::kXorRelayedAddress, kRelayed);
        r.AddXorAddress(attr::kXorMappedAddress, kMapped);
        r.AddU32(attr::kLifetime, 300);
    });
    // A single event also shows that the forged answer produced none.
    ASSERT_EQ(events.size(), 1u);
    auto *al = std::get_if<TurnAllocation::Allocated>(&events[0]);
    ASSERT_NE(al, nullptr);
    EXPECT_EQ(al->relayed, kRelayed);
    EXPECT_EQ(al->mapped, kMapped);

    // Lifetime 300 s: refreshed a minute early, signed, and again after the answer.
    EXPECT_EQ(a.NextDeadline(), t0 + 240s);
    sent.clear();
    // One second before the deadline nothing may be sent; the refresh leaves exactly at 240 s.
    at(a, 239s);
    EXPECT_TRUE(sent.empty());
    at(a, 240s);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(last().msg.Is(method::kRefresh, Class::request));
    EXPECT_TRUE(stun::CheckIntegrity(last().raw, last().msg, key));
    answer(a, last().msg, Class::success, [](stun::Message &r) { r.AddU32(attr::kLifetime, 100); });
    // A short lifetime is not refreshed a full minute early: 100 s gives a refresh after 50 s, not
    // after 40 s.
    EXPECT_EQ(a.NextDeadline(), t0 + 240s + 50s);
}

TEST_F(TurnAllocationTest, ErrorAnswersEndTheAllocationWithTheirCode) {
    struct Case {
        const char *name;
        int code; // answer to the signed Allocate
        const char *want;
    } cases[] = {
        {"wrong password", 401, "401"},
        {"quota", 486, "486"},
        {"mismatch", 437, "437"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        TurnAllocation a(settings());
        a.Start(now);
        drain(a);
        // The first 401 is the normal challenge and brings realm and nonce. The code under test
        // answers the signed request after it, where another 401 means the credentials were
        // refused.
        error(a, last().msg, 401, [](stun::Message &r) {
            r.AddString(attr::kRealm, "realm.test");
            r.AddString(attr::kNonce, "n1");
        });
        error(a, last().msg, c.code);
        EXPECT_EQ(a.GetState(), TurnAllocation::State::failed);
        EXPECT_NE(failure().find(c.want), std::string::npos) << failure();
        // Nothing may be left to retransmit or to wait for, or a failed allocation would keep
        // waking its owner.
        EXPECT_EQ(a.Transactions(), 0u);
        EXPECT_FALSE(a.NextDeadline());
    }
}

TEST_F(TurnAllocationTest, StaleNonceRetriesWithTheNewNonceThenGivesUp) {
    TurnAllocation a(settings());
    allocate(a);
    at(a, 540s); // refresh due
    // Each round answers the latest refresh with a fresh nonce, n2 first, and expects a newly
    // signed request that uses it.
    for (int i = 0; i < TurnAllocation::kStaleNonceRetries; ++i) {
        // Copied, since error drains and the old transaction id is compared afterwards.
        auto req = last().msg;
        std::string nonce = "n" + std::to_string(i + 2);
        error(a, req, 438, [&](stun::Message &r) { r.AddString(attr::kNonce, nonce); });
        ASSERT_TRUE(last().msg.Is(method::kRefresh, Class::request));
        EXPECT_NE(last().msg.transaction, req.transaction);
        EXPECT_EQ(last().msg.GetString(attr::kNonce), nonce);
        EXPECT_TRUE(stun::CheckIntegrity(last().raw, last().msg, key));
    }
    EXPECT_EQ(a.GetState(), TurnAllocation::State::allocated);
    // One stale nonce more than the retries allow. It also brings a new nonce, so it is the count
    // that ends the allocation.
    error(a, last().msg, 438, [](stun::Message &r) { r.AddString(attr::kNonce, "again"); });
    EXPECT_EQ(a.GetState(), TurnAllocation::State::failed);
    EXPECT_NE(failure().find("438"), std::string::npos) << failure();
}

TEST_F(TurnAllocationTest, DataWaitsForThePermissionThenGoesInSendIndicationsThenChannelData) {
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "udp");
        // The fixture outlives both rounds, and the checks below count messages from zero.
        sent.clear();
        channelData.clear();
        TurnAllocation a(settings(stream));
        allocate(a);
        // Each payload is its own index, so the order and the place where the queue was cut can be
        // read from what comes out.
        for (int i = 0; i < 20; ++i)
            a.SendTo(kPeer, std::vector<std::uint8_t>{std::uint8_t(i)}, now);
        drain(a);
        ASSERT_EQ(sent.size(), 1u); // one CreatePermission, nothing relayed yet
        auto perm = last().msg;
        EXPECT_TRUE(perm.Is(method::kCreatePermission, Class::request));
        // Only the address is compared: a permission covers a peer's IP address, whatever the
        // port.
        EXPECT_EQ(perm.GetXorAddress(attr::kXorPeerAddress)->address(), kPeer.address());

        sent.clear();
        answer(a, perm, Class::success, nullptr);
        // The queue is bounded: the first kQueuedPerPeer datagrams go out, in order, and
        // one ChannelBind with them.
        std::vector<stun::Message> binds, inds;
        // Whatever is not a ChannelBind request lands in inds, where the loop below insists that
        // it is a Send indication.
        for (auto &s : sent)
            (s.msg.Is(method::kChannelBind, Class::request) ? binds : inds).push_back(s.msg);
        ASSERT_EQ(binds.size(), 1u);
        ASSERT_EQ(inds.size(), TurnAllocation::kQueuedPerPeer);
        for (std::size_t i = 0; i < inds.size(); ++i) {
            ASSERT_TRUE(inds[i].Is(method::kSend, Class::indication));
            EXPECT_EQ(inds[i].GetXorAddress(attr::kXorPeerAddress), kPeer);
            EXPECT_EQ(inds[i].Find(attr::kData)->value, std::vector<std::uint8_t>{std::uint8_t(i)});
        }
        auto bind = binds[0];
        // The channel number is the upper half of the 32-bit value, so 0x40000000 would be channel
        // 0x4000.
        std::uint16_t channel = std::uint16_t(*bind.GetU32(attr::kChannelNumber) >> 16);
        EXPECT_GE(channel, kMinChannel);
        EXPECT_EQ(bind.GetXorAddress(attr::kXorPeerAddress), kPeer);

        a.SendTo(kPeer, std::vector<std::uint8_t>{1, 2, 3, 4, 5}, now); // still pending
        drain(a);
        // Until the bind is answered the server does not know the channel, so data keeps going out
        // in Send indications.
        EXPECT_TRUE(last().msg.Is(method::kSend, Class::indication));
        answer(a, bind, Class::success, nullptr);
        a.SendTo(kPeer, std::vector<std::uint8_t>{1, 2, 3, 4, 5}, now);
        drain(a);
        ASSERT_EQ(channelData.size(), 1u);
        auto cd = channelData[0];
        // A 4-byte header and 5 bytes of data make 9; a stream pads that to 12 so the next frame
        // starts on a multiple of 4.
        EXPECT_EQ(cd.size(), stream ? 12u : 9u); // padded to 4 on streams only
        EXPECT_EQ(ParseChannelData(cd)->channel, channel);

        // Inbound: ChannelData on our channel, Data indications; unknown channels dropped.
        auto in = EncodeChannelData(channel, std::vector<std::uint8_t>{9, 8}, stream);
        // Returns the data to the caller directly instead of queuing a Deliver event, which
        // matters for the event count below.
        auto d = a.OnChannelData(in);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->peer, kPeer);
        EXPECT_EQ(std::vector<std::uint8_t>(d->data.begin(), d->data.end()),
                  (std::vector<std::uint8_t>{9, 8}));
        EXPECT_FALSE(a.OnChannelData(EncodeChannelData(channel + 1, in, stream)));
        stun::Message ind(method::kData, Class::indication, stun::NewTransactionId());
        ind.AddXorAddress(attr::kXorPeerAddress, kPeer);
        ind.Add(attr::kData, std::vector<std::uint8_t>{7});
        // Indications are not signed, so this is encoded without a key.
        a.OnStun(stun::Encode(ind), now);
        stun::Message stranger = ind; // no permission for this address: not delivered
        // The copied peer address and data must go first, or the message would carry each
        // attribute twice.
        stranger.attributes.clear();
        stranger.AddXorAddress(attr::kXorPeerAddress, Ep(make_address("203.0.113.10"), 1));
        stranger.Add(attr::kData, std::vector<std::uint8_t>{6});
        a.OnStun(stun::Encode(stranger), now);
        drain(a);
        // Exactly one delivery: the indication from kPeer. The stranger's was dropped and the
        // ChannelData left no event.
        ASSERT_EQ(events.size(), 1u);
        auto *dl = std::get_if<TurnAllocation::Deliver>(&events[0]);
        ASSERT_NE(dl, nullptr);
        EXPECT_EQ(dl->peer, kPeer);
        EXPECT_EQ(dl->data, std::vector<std::uint8_t>{7});
    }
}

// A server that restarted has no allocation for our 5-tuple: it answers 437 to the first
// permission or channel it is asked for, and the allocation must end so that a fresh one is
// made; a peer the server will not relay to (403) costs only that peer.
TEST_F(TurnAllocationTest, AnAllocationTheServerNoLongerHasEndsAtItsFirstRefusal) {
    struct Case {
        const char *name;
        bool onChannel; // refuse the ChannelBind (the permission is granted), else the permission
        int code;
        TurnAllocation::State want;
    } cases[] = {
        {"permission, server restarted", false, 437, TurnAllocation::State::failed},
        {"channel, server restarted", true, 437, TurnAllocation::State::failed},
        {"permission, peer forbidden", false, 403, TurnAllocation::State::allocated},
        {"channel, peer forbidden", true, 403, TurnAllocation::State::allocated},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TurnAllocation a(settings());
        allocate(a);
        a.SendTo(kPeer, std::vector<std::uint8_t>{1}, now);
        drain(a);
        auto perm = last().msg;
        ASSERT_TRUE(perm.Is(method::kCreatePermission, Class::request));
        if (c.onChannel) {
            answer(a, perm, Class::success, nullptr);
            // Granting the permission releases the queued datagram along with the ChannelBind, so
            // the bind is searched for rather than taken by position.
            auto bind = std::find_if(sent.begin(), sent.end(), [](const Sent &s) {
                return s.msg.Is(method::kChannelBind, Class::request);
            });
            ASSERT_NE(bind, sent.end());
            error(a, bind->msg, c.code);
        } else {
            error(a, perm, c.code);
        }
        EXPECT_EQ(a.GetState(), c.want);
        // With 437 the reason has to reach the owner. With 403 no Failed event may appear, since
        // the allocation still serves other peers.
        if (c.want == TurnAllocation::State::failed)
            EXPECT_NE(failure().find("437"), std::string::npos) << failure();
        else
            EXPECT_EQ(failure(), "");
    }
}

TEST_F(TurnAllocationTest, AProbeRefreshesAtOnceAndFindsAnAllocationTheServerLost) {
    TurnAllocation a(settings());
    allocate(a);
    at(a, 10s);
    ASSERT_TRUE(sent.empty()); // the refresh is minutes away
    a.Probe(now);
    drain(a);
    ASSERT_EQ(sent.size(), 1u);
    auto refresh = last().msg;
    EXPECT_TRUE(refresh.Is(method::kRefresh, Class::request));
    // The second call finds the first refresh unanswered and must not start another transaction.
    a.Probe(now); // one refresh in flight at a time
    drain(a);
    EXPECT_EQ(sent.size(), 1u);
    // The same answer to a regular refresh would come only at 540 s; the probe brings the failure
    // forward to 10 s.
    error(a, refresh, 437);
    EXPECT_EQ(a.GetState(), TurnAllocation::State::failed);
    EXPECT_NE(failure().find("437"), std::string::npos) << failure();
}

TEST_F(TurnAllocationTest, UsedPermissionsAndChannelsAreRefreshedUnusedOnesLapse) {
    TurnAllocation a(settings());
    allocate(a);
    const Ep idle(make_address("203.0.113.77"), 7000);
    // The first answer grants the permission, after which the newest message is the ChannelBind
    // that the second answer confirms. Both peers therefore hold a permission and a channel from
    // t0.
    for (auto &p : {kPeer, idle}) {
        a.SendTo(p, std::vector<std::uint8_t>{1}, now);
        drain(a);
        answer(a, last().msg, Class::success, nullptr); // permission
        answer(a, last().msg, Class::success, nullptr); // channel
    }
    ASSERT_EQ(a.Peers(), 2u);
    at(a, 200s);
    // Use since the permission was granted is what decides whether it is renewed, so this one
    // datagram keeps kPeer alive at 240 s.
    a.SendTo(kPeer, std::vector<std::uint8_t>{2}, now); // only kPeer stays in use
    drain(a);
    sent.clear();
    at(a, 240s);
    // Both permissions come due together, yet only the used one is asked for again. The allocation
    // itself is not due before 540 s.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(last().msg.Is(method::kCreatePermission, Class::request));
    EXPECT_EQ(last().msg.GetXorAddress(attr::kXorPeerAddress)->address(), kPeer.address());
    answer(a, last().msg, Class::success, nullptr);
    EXPECT_EQ(a.Peers(), 1u); // the idle one was let go
    at(a, 400s);
    // The permission was renewed at 240 s and is due 240 s later, at 480 s. This datagram marks
    // the peer as used in that period too.
    a.SendTo(kPeer, std::vector<std::uint8_t>{3}, now);
    drain(a);
    sent.clear();
    // The timer was not run at 480 s, so one call has to catch up on everything due. The order
    // checked below is the allocation first, then the permission, then the channel.
    at(a, 540s); // allocation, kPeer's permission (due at 480 s) and its channel
    std::vector<std::uint16_t> methods;
    for (auto &s : sent)
        methods.push_back(s.msg.method);
    EXPECT_EQ(methods, (std::vector<std::uint16_t>{method::kRefresh, method::kCreatePermission,
                                                   method::kChannelBind}));
    EXPECT_EQ(last().msg.GetXorAddress(attr::kXorPeerAddress), kPeer);
}

TEST_F(TurnAllocationTest, AServerThatStopsAnsweringFailsTheAllocation) {
    struct Case {
        bool stream;
        std::vector<std::chrono::milliseconds> transmits; // from the refresh on
        std::chrono::milliseconds failsAt;
    } cases[] = {
        // RFC 8489 §6.2.1: 0, 500, 1500, 3500, 7500, 15500, 31500; 39500 timeout.
        {false, {0ms, 500ms, 1500ms, 3500ms, 7500ms, 15500ms, 31500ms}, 39500ms},
        {true, {0ms}, 39500ms},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.stream ? "stream" : "udp");
        events.clear();
        TurnAllocation a(settings(c.stream));
        allocate(a);
        // The refresh of a 600 s lifetime starts here, and the times in the table count from it.
        auto base = 540s;
        std::vector<std::chrono::milliseconds> seen;
        // All times in the table are multiples of 100 ms, so each falls on a step. The upper bound
        // ends the loop even if the allocation never fails, and the last check then reports it.
        for (auto t = std::chrono::milliseconds(base); t <= base + c.failsAt; t += 100ms) {
            std::size_t before = sent.size();
            at(a, t);
            // Nobody answers, so sent only grows. The gap doubles from 500 ms up to 16 s, and the
            // last transmission gets another 8 s. On a stream the request goes out once, as TCP
            // repeats lost data itself, but the total wait is the same.
            if (sent.size() > before)
                seen.push_back(t - base);
            if (!failure().empty()) {
                EXPECT_EQ(t - base, c.failsAt);
                break;
            }
        }
        EXPECT_EQ(seen, c.transmits);
        EXPECT_NE(failure().find("does not answer"), std::string::npos);
    }
}

TEST_F(TurnAllocationTest, CloseDeallocatesAndALostStreamEndsIt) {
    struct Case {
        const char *name;
        int answerCode; // 0 success, -1 the connection drops
    } cases[] = {{"success", 0}, {"already gone", 437}, {"connection lost", -1}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        TurnAllocation a(settings(true));
        allocate(a);
        a.SendTo(kPeer, std::vector<std::uint8_t>{1}, now);
        // Called before any drain, so the permission request for kPeer is still open when the
        // allocation closes.
        a.Close(now);
        drain(a);
        auto &req = last().msg;
        ASSERT_TRUE(req.Is(method::kRefresh, Class::request));
        // A refresh with lifetime 0 asks the server to delete the allocation.
        EXPECT_EQ(req.GetU32(attr::kLifetime), 0u);
        EXPECT_EQ(a.Transactions(), 1u); // the permission request was dropped
        if (c.answerCode == 0)
            answer(a, req, Class::success, nullptr);
        else if (c.answerCode > 0)
            error(a, req, c.answerCode);
        else
            a.OnConnectionLost(base::Error::New("eof"));
        // OnConnectionLost is called without the answer helper, so its actions still have to be
        // collected.
        drain(a);
        ASSERT_EQ(events.size(), 1u);
        auto *d = std::get_if<TurnAllocation::Deallocated>(&events[0]);
        ASSERT_NE(d, nullptr);
        // All three endings count as a clean release: the server confirmed it, no longer had the
        // allocation, or the connection it belonged to is gone.
        EXPECT_FALSE(d->err);
        EXPECT_EQ(a.GetState(), TurnAllocation::State::deallocated);
    }
}

TEST_F(TurnAllocationTest, PeersAndRequestsStayBounded) {
    TurnAllocation a(settings());
    allocate(a);
    for (int i = 0; i < 1000; ++i) {
        Ep p(boost::asio::ip::address_v4(0x0A000000u + std::uint32_t(i)), 9);
        // Repeated sends to a waiting peer must not cost a request each.
        for (int j = 0; j < 20; ++j)
            a.SendTo(p, std::vector<std::uint8_t>(100, 1), now);
    }
    // A peer of the other family is not sent at all (RFC 8656 §9.1).
    a.SendTo(Ep(make_address("2001:db8::1"), 9), std::vector<std::uint8_t>{1}, now);
    drain(a);
    // The peers beyond the limit are turned away, not swapped in for earlier ones: each peer kept
    // has exactly one open transaction and one message sent, its CreatePermission. The IPv6 peer
    // adds to none of the three counts.
    EXPECT_EQ(a.Peers(), TurnAllocation::kMaxPeers);
    EXPECT_EQ(a.Transactions(), TurnAllocation::kMaxPeers);
    EXPECT_EQ(sent.size(), TurnAllocation::kMaxPeers);
}

} // namespace
} // namespace oxa::webrtc::ice
