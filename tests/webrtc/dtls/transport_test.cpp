/*
 * Runs two DTLS transports against each other over an in-memory link, and checks the certificate
 * fingerprints they authenticate each other with. Pair generates both certificates, gives each
 * side the other's digest and records received datagrams and state changes. A test then starts the
 * sides, drives the io_context with RunUntil until a condition holds, and compares the records.
 * Faults are put in through the link's impairment settings or by calling an end's receive hook
 * directly.
 */
#include "webrtc/dtls/transport.h"

#include "webrtc/memory_link.h"
#include "webrtc/run_until.h"

#include <gtest/gtest.h>

#include <string>

namespace oxa::webrtc::dtls {
namespace {

using test::MemoryLink;
using test::RunUntil;

TEST(Fingerprint, ParsesWhatSdpCarriesAndRefusesTheRest) {
    auto cert = Certificate::Generate();
    ASSERT_TRUE(cert) << cert.err().Text();
    const std::string text = (*cert)->Sha256().Text();
    // 32 digest bytes as two hex digits each, with 31 colons between them: 95 characters.
    ASSERT_EQ(text.size(), 32 * 3 - 1);
    std::string lower;
    for (char c : text)
        lower += char(std::tolower(c));
    auto up = Fingerprint::Parse("SHA-256", text);
    auto low = Fingerprint::Parse("sha-256", lower);
    ASSERT_TRUE(up && low);
    EXPECT_EQ(*up, (*cert)->Sha256());
    EXPECT_EQ(*low, (*cert)->Sha256());
    // Each entry breaks one thing: a byte missing, a trailing colon, a 33rd byte, another hash
    // name, digits that are not hex, no value at all, and a dash for the first colon.
    struct Bad {
        std::string alg, value;
    } bad[] = {{"sha-256", text.substr(3)},
               {"sha-256", text + ":"},
               {"sha-256", text + ":AB"},
               {"md5", text},
               {"sha-256", "ZZ" + text.substr(2)},
               {"sha-256", ""},
               {"sha-256", std::string(text).replace(2, 1, "-")}};
    for (auto &b : bad)
        EXPECT_FALSE(Fingerprint::Parse(b.alg, b.value)) << b.alg << " " << b.value;
}

// Two transports over an in-memory link, each told the other's real fingerprint unless a
// case overrides it.
struct Pair {
    // io and link come before the transports, so they are destroyed after them.
    boost::asio::io_context io;
    MemoryLink link{io, 7};
    std::shared_ptr<Transport> client, server;
    std::vector<std::string> atClient, atServer;
    std::vector<State> clientStates, serverStates;

    // A corrupt view flips a single bit of the digest that side expects, while the peer's
    // certificate stays valid. Only the fingerprint comparison can then tell that something is
    // wrong.
    explicit Pair(bool corruptClientView = false, bool corruptServerView = false) {
        auto cc = Certificate::Generate(), sc = Certificate::Generate();
        Fingerprint clientSees = (*sc)->Sha256(), serverSees = (*cc)->Sha256();
        if (corruptClientView)
            clientSees.digest[5] ^= 1;
        if (corruptServerView)
            serverSees.digest[31] ^= 0x80;
        client = Transport::Make(io, link.a, {*cc, Role::client, clientSees}).value();
        server = Transport::Make(io, link.b, {*sc, Role::server, serverSees}).value();
        // These callbacks capture this, so a Pair has to stay where it was built.
        client->onReceive = [this](auto d) { atClient.emplace_back(d.begin(), d.end()); };
        server->onReceive = [this](auto d) { atServer.emplace_back(d.begin(), d.end()); };
        client->onStateChange = [this](State s, base::Error) { clientStates.push_back(s); };
        server->onStateChange = [this](State s, base::Error) { serverStates.push_back(s); };
    }
    bool connected() const {
        return client->state() == State::connected && server->state() == State::connected;
    }
    // The span points into s. Passing a temporary works only because it lives until the end of the
    // full expression, here the Send call.
    static std::span<const std::uint8_t> bytes(const std::string &s) {
        return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
    }
};

TEST(Transport, HandshakesOverALossyReorderingLinkAndCarriesDatagramsBothWays) {
    Pair p;
    // Set on both ends, so flights are lost, doubled and reordered in each direction and the
    // handshake has to recover through retransmission.
    p.link.a->impairment = p.link.b->impairment = {.loss = 0.2, .duplicate = 0.2, .reorder = 0.3};
    p.server->Start(); // the server may start after the client's first flight arrives
    p.client->Start();
    ASSERT_TRUE(RunUntil(p.io, [&] { return p.connected(); }))
        << StateName(p.client->state()) << " " << StateName(p.server->state());
    // With the 37 bytes of record overhead that the next test counts, this makes datagrams of 1200
    // bytes.
    EXPECT_EQ(p.client->DataMtu(), 1163u); // the SCTP path MTU is derived from this
    // DTLS does not resend application data, so the link must be clean before the test can expect
    // all 20 messages, in order.
    p.link.a->impairment = p.link.b->impairment = {};
    for (int i = 0; i < 20; ++i) {
        p.client->Send(Pair::bytes("c" + std::to_string(i)));
        p.server->Send(Pair::bytes("s" + std::to_string(i)));
    }
    ASSERT_TRUE(RunUntil(p.io, [&] { return p.atClient.size() == 20 && p.atServer.size() == 20; }));
    EXPECT_EQ(p.atServer[19], "c19");
    EXPECT_EQ(p.atClient[0], "s0");
    // Exactly one notification, however many flights had to be repeated.
    EXPECT_EQ(p.clientStates, std::vector<State>{State::connected});
}

TEST(Transport, ADatagramLargerThanTheDataMtuGoesAsOneRecordInOneDatagram) {
    // Path MTU probes and the packets of a raised SCTP path MTU exceed what the link MTU
    // leaves; each must still travel whole, never split into records SCTP cannot join.
    Pair p;
    p.client->Start();
    p.server->Start();
    ASSERT_TRUE(RunUntil(p.io, [&] { return p.connected(); }));
    // The sizes are 1164, one byte over what DataMtu allows, and 1415, which fills a 1452-byte
    // datagram once the overhead is added.
    for (std::size_t size : {p.client->DataMtu() + 1, std::size_t(1452 - 37)}) {
        std::string d(size, 'x');
        d[size - 1] = 'y';
        auto before = p.link.a->sent;
        // The limit is exact: a record even one byte longer would exceed it. Together with the
        // sent count rising by one, this shows a single record with no extra overhead.
        p.link.a->maxDatagram = size + 37; // an AES-GCM record's header, nonce and tag
        p.client->Send(Pair::bytes(d));
        ASSERT_TRUE(RunUntil(p.io, [&] { return !p.atServer.empty() && p.atServer.back() == d; }))
            << size;
        EXPECT_EQ(p.link.a->sent - before, 1u);
        EXPECT_EQ(p.link.a->dropped, 0u);
    }
}

TEST(Transport, DatagramsArrivingBeforeStartAreKeptForTheHandshake) {
    Pair p;
    p.client->Start();
    // The server has not started, so its receive hook has to be in place from Make on; otherwise
    // the first flight would have nowhere to go.
    ASSERT_TRUE(RunUntil(p.io, [&] { return p.link.b->onReceive && p.link.a->sent > 0; }));
    p.io.poll(); // the ClientHello reaches the server before it starts
    p.server->Start();
    ASSERT_TRUE(RunUntil(p.io, [&] { return p.connected(); }));
}

TEST(Transport, AFingerprintMismatchFailsTheConnectionOnBothSides) {
    for (auto [clientWrong, serverWrong] : {std::pair{true, false}, {false, true}}) {
        Pair p(clientWrong, serverWrong);
        p.client->Start();
        p.server->Start();
        ASSERT_TRUE(RunUntil(p.io,
                             [&] {
                                 return p.client->state() == State::failed &&
                                        p.server->state() == State::failed;
                             }))
            << clientWrong << " " << StateName(p.client->state()) << " "
            << StateName(p.server->state());
        // The side with the wrong expectation is the one that can name the fingerprint as the
        // cause. The other side is only required to fail too.
        auto &detector = clientWrong ? p.client : p.server;
        EXPECT_NE(detector->error().Text().find("fingerprint"), std::string::npos)
            << detector->error().Text();
        EXPECT_TRUE(p.atClient.empty() && p.atServer.empty());
    }
}

TEST(Transport, GarbageAndReplayedRecordsAreDroppedWithoutHarm) {
    Pair p;
    // Record-shaped junk during the handshake: right content types, wrong everything else.
    std::vector<std::vector<std::uint8_t>> junk = {
        {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3, 1, 2, 3},
        {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 9, 0xff, 0xff},
        {20, 1},                  // shorter than a record header
        {0, 1, 0, 0, 0x21, 0x12}, // STUN, not DTLS
        std::vector<std::uint8_t>(40000, 23)};
    p.client->Start();
    p.server->Start();
    // Fed straight into the receive hooks before the io_context runs, so the junk comes ahead of
    // every handshake datagram from the peer.
    for (auto &j : junk) {
        p.link.a->onReceive(j);
        p.link.b->onReceive(j);
    }
    ASSERT_TRUE(RunUntil(p.io, [&] { return p.connected(); }));
    // Capture one real encrypted record and play it back after later ones (a replay).
    std::vector<std::uint8_t> captured;
    auto realReceive = p.link.b->onReceive;
    // Wraps the transport's own hook: the first datagram, which carries "first", is copied, and
    // each one is still passed on.
    p.link.b->onReceive = [&](auto d) {
        if (captured.empty())
            captured.assign(d.begin(), d.end());
        realReceive(d);
    };
    p.client->Send(Pair::bytes("first"));
    p.client->Send(Pair::bytes("second"));
    // Both messages must be in before the replay, so that the captured record's sequence number is
    // already used and older than the newest.
    ASSERT_TRUE(RunUntil(p.io, [&] { return p.atServer.size() == 2; }));
    p.link.b->onReceive(captured);
    auto flipped = captured;
    flipped.back() ^= 1; // fails authentication
    p.link.b->onReceive(flipped);
    for (auto &j : junk)
        p.link.b->onReceive(j);
    p.client->Send(Pair::bytes("third"));
    ASSERT_TRUE(RunUntil(p.io, [&] { return p.atServer.size() == 3; }));
    EXPECT_EQ(p.atServer, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(p.server->state(), State::connected);
    // A lower bound, since the test does not fix how many of the junk datagrams are counted.
    EXPECT_GE(p.server->droppedDatagrams(), 3u);
}

TEST(Transport, CloseNotifiesThePeerAndStopsCallbacks) {
    Pair p;
    p.client->Start();
    p.server->Start();
    ASSERT_TRUE(RunUntil(p.io, [&] { return p.connected(); }));
    p.client->Close();
    ASSERT_TRUE(RunUntil(p.io, [&] { return p.server->state() == State::closed; }));
    EXPECT_EQ(p.serverStates.back(), State::closed);
    EXPECT_EQ(p.clientStates, std::vector<State>{State::connected}); // none after Close
    // Sending on a closed transport must be harmless, and the closed client must not report
    // anything.
    p.server->Send(Pair::bytes("late"));
    p.io.poll();
    EXPECT_TRUE(p.atClient.empty());
}

} // namespace
} // namespace oxa::webrtc::dtls
