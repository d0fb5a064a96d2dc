// Protocol core throughput on one core: handshakes (initiate + consume) and transport
// seal/open at the two packet sizes the tunnel carries (1420: the default MTU; 2320: a
// jumbo-ish MTU used over data channels).
#include "wireguard/cookie.h"
#include "wireguard/noise.h"
#include "wireguard/transport.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace oxa::wireguard;

namespace {

// Both ends of one tunnel in a single object. The identities are declared before the handshakes
// because members are initialized in that order and ha and hb read both.
struct Peers {
    StaticIdentity a = StaticIdentity::FromPrivate(oxa::crypto::GeneratePrivateKey());
    StaticIdentity b = StaticIdentity::FromPrivate(oxa::crypto::GeneratePrivateKey());
    Handshake ha{a, b.publicKey}, hb{b, a.publicKey};
    CookieGenerator genA, genB;
    CookieChecker checkA, checkB;
    Peers() {
        // mac1 is keyed by the receiver's public key. Each generator therefore takes the other
        // side's key and each checker its own, so what genA adds is what checkB verifies.
        genA.Init(b.publicKey);
        genB.Init(a.publicKey);
        checkA.Init(a.publicKey);
        checkB.Init(b.publicKey);
    }
};

// Initiator creates an initiation (with macs); responder checks mac1, opens and accepts it.
void BM_InitiateAndConsume(benchmark::State &state) {
    Peers p;
    auto wall = std::chrono::system_clock::now();
    Time now = Clock::now();
    for (auto _ : state) {
        // The protocol refuses an initiation whose timestamp is not later than the last one
        // accepted. Both clocks are simulated: rounds run back to back, yet to the responder they
        // lie a second apart.
        wall += std::chrono::milliseconds(1);
        now += seconds(1);
        auto bytes = p.ha.CreateInitiation(p.a, 1, Tai64n::FromTime(wall))->Encode();
        // The macs cover the encoded bytes, so they can only be added after Encode.
        p.genA.AddMacs(bytes, now);
        if (!p.checkB.CheckMac1(bytes))
            state.SkipWithError("mac1");
        // Opening comes after the mac1 check, as in a real responder: a cheap hash comes before
        // the costly curve operations.
        auto o = OpenInitiation(p.b, MessageInitiation::Decode(bytes));
        if (!o || p.hb.AcceptInitiation(*o, now) != AcceptResult::accepted)
            state.SkipWithError("consume");
    }
    // kIsRate divides the iteration count by the measured time, which gives handshakes per second.
    state.counters["handshakes/s"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InitiateAndConsume);

// The whole exchange: initiation and response both ways, keys derived on both sides.
void BM_FullHandshake(benchmark::State &state) {
    Peers p;
    auto wall = std::chrono::system_clock::now();
    Time now = Clock::now();
    for (auto _ : state) {
        wall += std::chrono::milliseconds(1);
        now += seconds(1);
        auto ib = p.ha.CreateInitiation(p.a, 1, Tai64n::FromTime(wall))->Encode();
        p.genA.AddMacs(ib, now);
        // The chained && stops at the first failure, so o is dereferenced only when it holds a
        // value and the response is consumed only after its mac1 has passed.
        bool ok = p.checkB.CheckMac1(ib);
        auto o = OpenInitiation(p.b, MessageInitiation::Decode(ib));
        ok = ok && o && p.hb.AcceptInitiation(*o, now) == AcceptResult::accepted;
        auto rb = p.hb.CreateResponse(2)->Encode();
        p.genB.AddMacs(rb, now);
        ok = ok && p.checkA.CheckMac1(rb) && p.ha.ConsumeResponse(p.a, MessageResponse::Decode(rb));
        // Each side can derive its keys only now: the responder has created its response and the
        // initiator has consumed it.
        ok = ok && p.ha.BeginSession(now) && p.hb.BeginSession(now);
        if (!ok)
            state.SkipWithError("handshake failed");
    }
    state.counters["handshakes/s"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullHandshake);

// Makes a random key without a handshake. Both directions share it, so one keypair can open what
// it sealed itself; in a real session they differ.
KeypairPtr keypair() {
    auto kp = std::make_shared<Keypair>();
    oxa::crypto::RandomBytes(kp->send.span());
    kp->receive = kp->send;
    return kp;
}

void BM_Seal(benchmark::State &state) {
    const std::size_t len = state.range(0);
    auto kp = keypair();
    oxa::crypto::ChaChaPoly aead;
    std::vector<std::uint8_t> buf(kMaxMessageSize);
    for (auto _ : state) {
        // Each iteration takes a fresh counter, since the counter forms the nonce and must not
        // repeat under one key.
        auto n = SealTransport(aead, *kp, *kp->NextSendCounter(), buf, len, len);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
    // Counts the len payload bytes only, so the header and tag are left out of the throughput.
    state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(BM_Seal)->Arg(1420)->Arg(2320);

void BM_Open(benchmark::State &state) {
    const std::size_t len = state.range(0);
    auto kp = keypair();
    oxa::crypto::ChaChaPoly aead;
    // Distinct sealed messages, opened in turn (each copy is opened in place).
    constexpr int kMessages = 64;
    std::vector<std::vector<std::uint8_t>> sealed;
    std::vector<std::uint64_t> counters;
    for (int i = 0; i < kMessages; ++i) {
        // Room for the header, the payload and the 16-byte Poly1305 tag; the resize below then
        // trims to the size actually sealed.
        std::vector<std::uint8_t> b(kTransportHeaderSize + len + 16);
        counters.push_back(*kp->NextSendCounter());
        b.resize(SealTransport(aead, *kp, counters.back(), b, len, len));
        sealed.push_back(std::move(b));
    }
    // All the messages have the same payload length, so the size of the first fits every copy.
    std::vector<std::uint8_t> work(sealed[0].size());
    int i = 0;
    for (auto _ : state) {
        // Opening overwrites the ciphertext, so the stored message must stay intact for its next
        // turn. The copy is part of the measured time.
        std::copy(sealed[i].begin(), sealed[i].end(), work.begin());
        // The counter must be the one this message was sealed with, or authentication fails.
        if (!OpenTransport(aead, *kp, counters[i], work))
            state.SkipWithError("open failed");
        i = (i + 1) % kMessages;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * len);
}
BENCHMARK(BM_Open)->Arg(1420)->Arg(2320);

} // namespace

BENCHMARK_MAIN();
