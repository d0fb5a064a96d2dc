// Session descriptions arrive from any peer that reaches the signalling server. Reading
// never crashes, and what was read is written back as text that reads to the same session.
#include "webrtc/sdp/sdp.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace oxa::webrtc::sdp;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    auto d = Parse(text);
    if (!d.ok())
        return 0;
    (void)CheckAnswer(*d, *d);
    auto again = Parse(Write(*d));
    if (!again.ok())
        std::abort();
    Description want = *d;
    want.mLineIndex = 0; // ours is the only section written
    if (!(*again == want))
        std::abort();
    return 0;
}
