// The node file on arbitrary text: it is read or refused, a refusal is one line (oxactl
// prints it as its only line), and what it accepts is JSON the back end reads again.
#include "ctl/nodefile.h"

#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    auto r = oxa::ctl::ParseNodeFile(text);
    if (!r.ok()) {
        if (r.err().Text().find('\n') != std::string::npos)
            std::abort();
        return 0;
    }
    boost::system::error_code ec;
    for (const auto &p : r->peers)
        if (boost::json::parse(p.json, ec), ec)
            std::abort();
    if (r->settings && (boost::json::parse(*r->settings, ec), ec))
        std::abort();
    if (r->start < 0 || r->start > 3)
        std::abort();
    return 0;
}
