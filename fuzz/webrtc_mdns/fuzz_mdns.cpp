// Any host on the LAN can send mDNS responses. Reading one never reads out of bounds and
// yields at most kMaxRecords answers with names as the resolver keys them; each answer,
// written back as a response of its own, reads the same; and the cache they feed answers
// with the last address heard for a name.
#include "base/bytes.h"
#include "webrtc/ice/mdns.h"
#include "webrtc/ice/mdns_cache.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace oxa::webrtc::ice;
using oxa::base::AppendBe16;
using oxa::base::AppendBe32;

// A response holding one answer, its name uncompressed; none for a name that dotted labels
// cannot spell (a label that held a dot reads back split in two, which is no fault).
std::optional<std::vector<std::uint8_t>> response(const mdns::Answer &a) {
    std::vector<std::uint8_t> m = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0}; // QR+AA, one answer
    std::size_t start = 0;
    while (start < a.name.size()) {
        auto dot = a.name.find('.', start);
        if (dot == std::string::npos)
            dot = a.name.size();
        std::size_t len = dot - start;
        if (len == 0 || len > 63)
            return std::nullopt;
        m.push_back(std::uint8_t(len));
        m.insert(m.end(), a.name.begin() + std::ptrdiff_t(start),
                 a.name.begin() + std::ptrdiff_t(dot));
        start = dot + 1;
    }
    if (!a.name.empty() && a.name.back() == '.')
        return std::nullopt;
    m.push_back(0);
    AppendBe16(m, a.address.is_v4() ? 1 : 28); // A or AAAA
    AppendBe16(m, 0x8001);                     // IN with the cache-flush bit
    AppendBe32(m, a.ttl);
    if (a.address.is_v4()) {
        auto b = a.address.to_v4().to_bytes();
        AppendBe16(m, std::uint16_t(b.size()));
        m.insert(m.end(), b.begin(), b.end());
    } else {
        auto b = a.address.to_v6().to_bytes();
        AppendBe16(m, std::uint16_t(b.size()));
        m.insert(m.end(), b.begin(), b.end());
    }
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    auto answers = mdns::ParseResponse(std::span(data, size));
    if (answers.size() > mdns::kMaxRecords)
        std::abort();
    mdns::Cache cache;
    const auto now = mdns::Cache::Clock::time_point{} + std::chrono::hours(1);
    for (const auto &a : answers) {
        // Names are compared as the resolver asks for them: lower case, no final dot.
        if (a.name.size() > 255 || (!a.name.empty() && a.name.back() == '.'))
            std::abort();
        for (char c : a.name)
            if (c >= 'A' && c <= 'Z')
                std::abort();
        if (auto m = response(a)) {
            auto again = mdns::ParseResponse(*m);
            if (again.size() != 1 || again[0].name != a.name || again[0].address != a.address ||
                again[0].ttl != a.ttl)
                std::abort();
        }
        cache.Remember(a.name, a.address, a.ttl, now);
        if (a.ttl != 0 && cache.Find(a.name, now) != a.address)
            std::abort();
        if (a.ttl == 0 && cache.Find(a.name, now) == a.address) // a goodbye withdraws it
            std::abort();
    }
    if (cache.Size() > mdns::kMaxCacheEntries)
        std::abort();
    return 0;
}
