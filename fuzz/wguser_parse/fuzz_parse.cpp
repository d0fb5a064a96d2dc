// Configuration-get text from the engine: a malformed text is an error, never a crash.
#include "pkg/wguser/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    (void)oxa::pkg::wguser::ParseDevice(
        std::string_view(reinterpret_cast<const char *>(data), size));
    return 0;
}
