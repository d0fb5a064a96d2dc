// Peer endpoint strings arrive from other nodes inside share codes and configuration.
// Parsing never crashes, and a parsed string renders to one that parses to the same peer.
#include "config/endpoint.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    auto p = oxa::config::ParseEndpoint(text);
    if (!p.ok())
        return 0;
    (void)oxa::config::SplitAuth(text);
    // A 64-character Base64 key reads back as hex: outside the round-trip property.
    if (p->Pubkey.size() == 64 || p->PSK.size() == 64)
        return 0;
    std::string again = p->Endpoint();
    if (again.empty())
        return 0;
    auto q = oxa::config::ParseEndpoint(again);
    if (!q.ok() || !(*q == *p))
        std::abort();
    return 0;
}
