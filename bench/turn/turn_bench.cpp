// What the TURN client costs per relayed datagram, without I/O: 1200-byte datagrams sent
// and received through a live allocation as ChannelData and as Send/Data indications.
// Prints datagrams per second for each and the ratio (ChannelData is the path a bound
// peer takes; indications the path before the channel exists).
#include "bench/support/usage.h"
#include "webrtc/ice/turn_allocation.h"
#include "webrtc/ice/turn_framing.h"

#include "support/turn_requests.h"

#include <chrono>
#include <cstdio>

namespace {

using namespace oxa::webrtc::ice;
using Clock = std::chrono::steady_clock;
using Ep = boost::asio::ip::udp::endpoint;

constexpr std::size_t kDatagram = 1200;
constexpr int kCount = 200000;

// Both addresses are from the range reserved for documentation. They only fill in messages, as the
// benchmark opens no socket.
const Ep kRelayed(boost::asio::ip::make_address("192.0.2.1"), 5);
const Ep kPeer(boost::asio::ip::make_address("192.0.2.9"), 7);

using oxa::testing::LastRequest;

// Plays the server: a success response that carries the id of the request it answers and is
// encoded with the long-term key. Only an Allocate answer adds the relayed address.
void answer(TurnAllocation &a, std::uint16_t method, const stun::TransactionId &id,
            const std::vector<std::uint8_t> &key, bool allocate) {
    stun::Message ok(method, stun::Class::success, id);
    if (allocate)
        ok.AddXorAddress(stun::attr::kXorRelayedAddress, kRelayed);
    a.OnStun(stun::Encode(ok, key), Clock::now());
}

// A live allocation with a permission for kPeer, and a bound channel when asked.
std::unique_ptr<TurnAllocation> live(bool channel) {
    TurnAllocation::Settings s;
    s.username = "u";
    s.password = "p";
    s.bindChannels = channel;
    auto a = std::make_unique<TurnAllocation>(s);
    // User, realm and password must match the settings above and the realm in the 401 below.
    auto key = stun::LongTermKey("u", "r", "p");
    a->Start(Clock::now());
    // The first Allocate is refused with a realm and nonce, so the next LastRequest is the
    // authenticated retry. Each step reads LastRequest again because an answer must carry the id
    // of the request then pending.
    stun::Message unauth(stun::method::kAllocate, stun::Class::error, *LastRequest(*a));
    unauth.AddErrorCode(401, "Unauthorized");
    unauth.AddString(stun::attr::kRealm, "r");
    unauth.AddString(stun::attr::kNonce, "n");
    a->OnStun(stun::Encode(unauth), Clock::now());
    answer(*a, stun::method::kAllocate, *LastRequest(*a), key, true);
    // This one-byte datagram gives the allocation a peer, which prompts the permission request
    // answered next.
    a->SendTo(kPeer, std::vector<std::uint8_t>{1}, Clock::now());
    answer(*a, stun::method::kCreatePermission, *LastRequest(*a), key, false);
    if (channel)
        answer(*a, stun::method::kChannelBind, *LastRequest(*a), key, false);
    // Discards what the setup left queued, so the first timed TakeActions in run() returns only
    // what its own datagram caused.
    a->TakeActions();
    return a;
}

double perSecond(Clock::duration d) {
    return kCount / std::chrono::duration<double>(d).count();
}

// Datagrams per second in each direction.
struct Figures {
    double send, receive;
};

Figures run(bool channel) {
    auto a = live(channel);
    std::vector<std::uint8_t> payload(kDatagram, 0xAB);
    std::size_t bytes = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < kCount; ++i) {
        // Passing t0 every time keeps clock reads out of the measured cost.
        a->SendTo(kPeer, payload, t0);
        // Every action here must be a Transmit, since std::get throws on any other alternative.
        for (auto &act : a->TakeActions())
            bytes += std::get<TurnAllocation::Transmit>(act).bytes.size();
    }
    auto sendTime = Clock::now() - t0;

    // Encoded once, before the clock restarts, so the receive figure covers parsing and delivery
    // only.
    std::vector<std::uint8_t> in;
    if (channel) {
        in = EncodeChannelData(kMinChannel, payload, false);
    } else {
        stun::Message ind(stun::method::kData, stun::Class::indication, stun::NewTransactionId());
        ind.AddXorAddress(stun::attr::kXorPeerAddress, kPeer);
        ind.Add(stun::attr::kData, payload);
        in = stun::Encode(ind);
    }
    std::size_t delivered = 0;
    t0 = Clock::now();
    for (int i = 0; i < kCount; ++i) {
        if (channel) {
            // ChannelData comes back as the return value, whereas an indication's payload arrives
            // as a queued Deliver action.
            delivered += a->OnChannelData(in)->data.size();
        } else {
            a->OnStun(in, t0);
            for (auto &act : a->TakeActions())
                delivered += std::get<TurnAllocation::Deliver>(act).data.size();
        }
    }
    auto receiveTime = Clock::now() - t0;
    // Delivered payload must be exactly 200000 * 1200 = 240,000,000 bytes. Sent bytes include
    // framing, so that is only their lower bound. A mismatch warns but still returns the figures.
    if (delivered != kCount * kDatagram || bytes < kCount * kDatagram)
        std::fprintf(stderr, "bench: lost datagrams\n");
    return {perSecond(sendTime), perSecond(receiveTime)};
}

} // namespace

int main(int argc, char **argv) {
    if (auto rc = oxa::bench::Usage(
            argc, argv,
            "What the TURN client costs per relayed 1200-byte datagram, without I/O: "
            "ChannelData\nagainst Send/Data indications, in datagrams per second."))
        return *rc;
    auto cd = run(true);
    auto ind = run(false);
    std::printf("turn core, %zu-byte datagrams, %d each way\n", kDatagram, kCount);
    std::printf("  ChannelData:  send %.0f/s  receive %.0f/s\n", cd.send, cd.receive);
    std::printf("  indications:  send %.0f/s  receive %.0f/s\n", ind.send, ind.receive);
    // Above 1 means ChannelData is faster: 3,000,000/s against 1,500,000/s prints 2.00x.
    std::printf("  ChannelData / indications:  send %.2fx  receive %.2fx\n", cd.send / ind.send,
                cd.receive / ind.receive);
    return 0;
}
