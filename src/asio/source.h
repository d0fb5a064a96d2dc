#pragma once
// Who a connection comes from, for limits kept per source: an IPv4 address, or an IPv6 /64
// (one host's usual share, so that a host cannot pass for many by cycling its interface
// identifiers). An IPv4-mapped IPv6 address is its IPv4 address.
#include <boost/asio/ip/address.hpp>

#include <string>

namespace oxa::asio {

std::string SourceOf(const boost::asio::ip::address &a);

} // namespace oxa::asio
