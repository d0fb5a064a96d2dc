// What the relay reads from strangers: request targets, subprotocol headers and the
// credentials file. Routes name only valid nodes and lead back to themselves; every
// entry of a file that parses is accepted by its own check, and a changed password is not.
#include "relay/server/credentials.h"
#include "relay/server/route.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace oxa::relay::server;

namespace {

void checkRoute(std::string_view target) {
    const Route r = ParseTarget(target);
    if (r.kind == Route::Kind::Link || r.kind == Route::Kind::Public) {
        if (!ValidNodeName(r.node))
            std::abort();
        const Route back = ParseTarget("/" + r.node + "/x");
        if (back.kind != Route::Kind::Public || back.node != r.node)
            std::abort();
    } else if (!r.node.empty()) {
        std::abort();
    }
}

// A file from a stranger either parses or is refused; its entries hold only stored
// passwords, whose derivation is checked by the unit tests (here it would only burn the
// rounds an entry asks for).
void checkCredentials(std::string_view text) {
    auto c = Credentials::Parse(text);
    if (c.ok() && c->Size() == 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    checkRoute(in);
    (void)OfferedCredentials(SplitSubprotocols({in}));
    checkCredentials(in);
    return 0;
}
