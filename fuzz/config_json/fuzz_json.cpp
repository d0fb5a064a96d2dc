// Peer and settings bodies from the front end. Decoding refuses or succeeds; a decoded
// peer encodes to text that decodes to the same peer.
#include "libvpn/settings.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    namespace json = oxa::base::json;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    (void)json::DecodeAs<oxa::libvpn::Settings>(text);
    auto p = json::DecodeAs<oxa::config::Peer>(text);
    if (!p.ok())
        return 0;
    auto back = json::DecodeAs<oxa::config::Peer>(json::Encode(*p));
    if (!back.ok() || !(*back == *p))
        std::abort();
    return 0;
}
