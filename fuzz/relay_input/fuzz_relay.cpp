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

void checkCredentials(std::string_view text) {
    auto c = Credentials::Parse(text);
    if (!c.ok())
        return;
    const bool anyOne = text.find('\x01') != std::string_view::npos;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        const std::size_t first = line.find_first_not_of(" \t");
        if (colon == std::string_view::npos || first == std::string_view::npos ||
            line[first] == '#')
            continue;
        const std::string user(line.substr(0, colon)), pass(line.substr(colon + 1));
        if (!c->Check(user, pass))
            std::abort();
        if (!anyOne && c->Check(user, pass + "\x01"))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char *>(data), size);
    checkRoute(in);
    (void)OfferedCredentials(SplitSubprotocols({in}));
    checkCredentials(in);
    return 0;
}
