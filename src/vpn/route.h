#pragma once
// Giving a run's TUN its addresses. Every route is an interface address with its prefix
// length: assigning it gives the node that address and routes the whole prefix into the
// tunnel, so no separate routes are made.
#include "base/error.h"
#include "wireguard/tun.h"

#include <functional>
#include <string>
#include <vector>

namespace oxa::vpn {

// What address setup needs of the configuration.
class RouteConfig {
  public:
    virtual ~RouteConfig() = default;
    // The Route entries, then the NAT entries, each in stored order.
    virtual std::vector<std::string> AllRoute() const = 0;
};

using RouteUpFunc = std::function<base::Error(wireguard::TunDevice &, const RouteConfig &)>;

// The platform's address function for system TUNs; linuxRouteUp on Linux, empty where a
// system TUN gets no addresses from us.
extern RouteUpFunc RouteUp;

// Runs `ip addr add <prefix> dev <name>` for each entry, then `ip link set <name> up`;
// stops at the first failure, leaving the addresses added before it.
base::Error linuxRouteUp(wireguard::TunDevice &tun, const RouteConfig &cfg);

// Adds each entry as a protocol address of the virtual TUN's stack.
base::Error vtunRouteUp(wireguard::TunDevice &tun, const RouteConfig &cfg);

} // namespace oxa::vpn
