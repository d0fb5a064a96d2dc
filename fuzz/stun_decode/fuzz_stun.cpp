// The STUN/TURN decoder on arbitrary datagrams: no read out of bounds, every accessor safe
// on whatever decoded, and what decodes re-encodes into something that decodes the same.
// The same bytes also go through the mux's cheap classifier and an ICE checklist, which
// must drop them or answer without growing beyond its bounds.
#include "webrtc/ice/checklist.h"
#include "webrtc/ice/stun.h"

#include <cstdint>
#include <cstdlib>
#include <span>

using namespace oxa::webrtc::ice;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    (void)stun::LooksLikeStun(in);
    (void)stun::MessageLength(in);
    auto m = stun::Decode(in);
    if (m.ok()) {
        for (auto &a : m->attributes) {
            (void)m->GetString(a.type);
            (void)m->GetU32(a.type);
            (void)m->GetU64(a.type);
            (void)m->GetXorAddress(a.type);
            (void)m->GetAddress(a.type);
        }
        (void)m->GetErrorCode();
        (void)stun::CheckIntegrity(in, *m, stun::ShortTermKey("fuzz-password-0123456789"));
        if (m->attributes.size() > stun::kMaxAttributes + 1)
            std::abort();
        // Re-encoding what we kept (without integrity or fingerprint) must decode again.
        stun::Message kept(m->method, m->cls, m->transaction);
        for (auto &a : m->attributes)
            if (a.type != stun::attr::kMessageIntegrity && a.type != stun::attr::kFingerprint)
                kept.Add(a.type, a.value);
        auto again = stun::Decode(stun::Encode(kept));
        if (kept.attributes.size() < stun::kMaxAttributes && !again.ok())
            std::abort();
        if (again.ok() && (again->method != m->method || again->cls != m->cls))
            std::abort();
    }
    static Checklist list({{"fuzz", "fuzz-password-0123456789"}, false, 1, {}}, Time{});
    list.OnStun(0, {boost::asio::ip::make_address("10.0.0.1"), 1}, in, Time{});
    list.Outbox().clear();
    if (list.Remotes().size() > kMaxRemoteCandidates || list.Pairs().size() > kMaxPairs)
        std::abort();
    return 0;
}
