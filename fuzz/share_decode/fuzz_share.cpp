// Share codes are pasted in by users from elsewhere: decoding refuses or returns a
// checked peer, never crashes.
#include "libvpn/share.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Fixed recipient key: the seed corpus holds codes made for it.
    static const char *kKey = "YCm6LYMvc/GBKlFS6z1TcS1i1VugspbPQbauvZ/xeWY=";
    std::string_view code(reinterpret_cast<const char *>(data), size);
    (void)oxa::libvpn::shareDecode(kKey, code);
    return 0;
}
