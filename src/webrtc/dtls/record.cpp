#include "webrtc/dtls/record.h"

#include "base/bytes.h"

namespace oxa::webrtc::dtls {

bool WellFramed(std::span<const std::uint8_t> d) {
    constexpr std::uint8_t kHandshake = 22;
    // No record at all is not DTLS: before Start it would take one of the few places kept
    // for a peer's early flight.
    if (d.empty())
        return false;
    while (!d.empty()) {
        if (d.size() < kRecordHeader || d[0] < kFirstDtlsByte || d[0] > kLastDtlsByte)
            return false;
        std::size_t len = base::LoadBe16(d, 11);
        if (len > d.size() - kRecordHeader)
            return false;
        auto body = d.subspan(kRecordHeader, len);
        bool epochZero = d[3] == 0 && d[4] == 0;
        if (d[0] == kHandshake && epochZero) {
            // One or more fragments, each with its header.
            while (!body.empty()) {
                if (body.size() < kHandshakeHeader)
                    return false;
                auto u24 = [&](std::size_t i) {
                    return std::size_t(body[i]) << 16 | std::size_t(body[i + 1]) << 8 | body[i + 2];
                };
                std::size_t msgLen = u24(1), fragOff = u24(6), fragLen = u24(9);
                if (fragOff + fragLen > msgLen || fragLen > body.size() - kHandshakeHeader)
                    return false;
                body = body.subspan(kHandshakeHeader + fragLen);
            }
        }
        d = d.subspan(kRecordHeader + len);
    }
    return true;
}

} // namespace oxa::webrtc::dtls
