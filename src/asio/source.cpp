/*
 * Maps an address to a text key, unwrapping IPv4-mapped forms before any masking.
 */
#include "asio/source.h"

#include <algorithm>

namespace oxa::asio {

std::string SourceOf(const boost::asio::ip::address &a) {
    if (a.is_v4())
        return a.to_string();
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto b = v6.to_bytes();
    std::fill(b.begin() + 8, b.end(), 0);
    // Rebuilding from bytes alone also drops any scope id, which would split one /64.
    return boost::asio::ip::address_v6(b).to_string() + "/64";
}

} // namespace oxa::asio
