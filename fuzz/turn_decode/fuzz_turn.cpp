// What a TURN server sends, as arbitrary bytes: cut by the stream framer into STUN and
// ChannelData messages (under arbitrary cuts) and fed to an allocation that is live and
// has requests in flight. Nothing may read out of bounds, and the allocation's tables
// must stay within their bounds whatever the server says.
#include "webrtc/ice/turn_allocation.h"
#include "webrtc/ice/turn_framing.h"

#include "support/turn_requests.h"

#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using namespace oxa::webrtc::ice;
using Ep = boost::asio::ip::udp::endpoint;

using oxa::testing::LastRequest;

// An allocation past its 401 and success, with a permission request pending.
TurnAllocation liveAllocation(TurnAllocation::Time now, bool stream,
                              std::optional<stun::TransactionId> &pending) {
    TurnAllocation::Settings s;
    s.username = "u";
    s.password = "p";
    s.stream = stream;
    TurnAllocation a(s);
    a.Start(now);
    auto id = LastRequest(a);
    stun::Message unauth(stun::method::kAllocate, stun::Class::error, *id);
    unauth.AddErrorCode(401, "Unauthorized");
    unauth.AddString(stun::attr::kRealm, "r");
    unauth.AddString(stun::attr::kNonce, "n");
    a.OnStun(stun::Encode(unauth), now);
    id = LastRequest(a);
    stun::Message ok(stun::method::kAllocate, stun::Class::success, *id);
    ok.AddXorAddress(stun::attr::kXorRelayedAddress,
                     Ep(boost::asio::ip::make_address("192.0.2.1"), 5));
    a.OnStun(stun::Encode(ok, stun::LongTermKey("u", "r", "p")), now);
    a.TakeActions();
    a.SendTo(Ep(boost::asio::ip::make_address("192.0.2.9"), 7), std::vector<std::uint8_t>{1}, now);
    pending = LastRequest(a);
    return a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::size_t piece = std::size_t(data[0] % 31) + 1;
    const bool stream = data[1] & 1;
    const bool stampPending = data[1] & 2; // make STUN messages answer the pending request
    std::vector<std::uint8_t> in(data + 2, data + size);

    auto now = TurnAllocation::Clock::now();
    std::optional<stun::TransactionId> pending;
    TurnAllocation a = liveAllocation(now, stream, pending);
    if (a.GetState() != TurnAllocation::State::allocated || !pending)
        std::abort();

    auto feed = [&](StreamFramer::Kind kind, std::span<const std::uint8_t> msg) {
        if (kind == StreamFramer::Kind::channelData) {
            a.OnChannelData(msg);
            return;
        }
        std::vector<std::uint8_t> m(msg.begin(), msg.end());
        if (stampPending && pending && m.size() >= stun::kHeaderSize)
            std::copy(pending->begin(), pending->end(), m.begin() + 8);
        a.OnStun(m, now);
        if (auto id = LastRequest(a))
            pending = id;
    };

    StreamFramer f;
    for (std::size_t off = 0; off < in.size(); off += piece) {
        f.Push(std::span(in).subspan(off, std::min(piece, in.size() - off)));
        while (auto fr = f.Next())
            feed(fr->kind, fr->bytes);
        // At most one partial message (20 + 65535 bytes) and the piece just pushed.
        if (f.Pending() > stun::kHeaderSize + 65535 + piece)
            std::abort();
    }
    // The same bytes as one UDP datagram.
    feed(IsChannelData(in.empty() ? 0 : in[0]) ? StreamFramer::Kind::channelData
                                               : StreamFramer::Kind::stun,
         in);
    a.OnTimer(now + std::chrono::hours(1));
    a.TakeActions();
    if (a.Transactions() > TurnAllocation::kMaxTransactions ||
        a.Peers() > TurnAllocation::kMaxPeers)
        std::abort();
    return 0;
}
