// Candidate lines come from the peer, in its SDP and one by one over signalling. Reading
// never crashes and keeps within its bounds; a candidate read has an address the agent can
// use (an IP address or an mDNS name); and what is read, written back, reads the same.
#include "webrtc/ice/candidate.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace oxa::webrtc::ice;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    auto c = ParseCandidate(text);
    if (!c.ok())
        return 0;
    if (c->extensions.size() > kMaxCandidateExtensions || (!c->Endpoint() && !c->IsMdns()))
        std::abort();
    for (auto &[k, v] : c->extensions)
        if (c->Extension(k) == std::nullopt)
            std::abort();
    auto line = FormatCandidate(*c);
    auto again = ParseCandidate(line);
    if (!again.ok())
        std::abort();
    // The related address is written only with its port.
    bool related = c->relatedAddress && c->relatedPort;
    if (again->foundation != c->foundation || again->component != c->component ||
        again->transport != c->transport || again->priority != c->priority ||
        again->address != c->address || again->port != c->port || again->type != c->type ||
        again->extensions != c->extensions ||
        (related &&
         (again->relatedAddress != c->relatedAddress || again->relatedPort != c->relatedPort)))
        std::abort();
    if (FormatCandidate(*again) != line)
        std::abort();
    return 0;
}
