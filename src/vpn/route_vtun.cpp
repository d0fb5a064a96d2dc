#include "config/prefix.h"
#include "vpn/route.h"
#include "vpn/vtun/tun.h"

namespace oxa::vpn {

// No routes are added: the virtual TUN's stack sends every destination to its one NIC.
base::Error vtunRouteUp(wireguard::TunDevice &tun, const RouteConfig &cfg) {
    auto *sp = dynamic_cast<vtun::StackProvider *>(&tun);
    if (!sp)
        return base::Errorf("TUN device {} cannot provide a user-space stack",
                            tun.Name().ok() ? *tun.Name() : "");
    for (auto &entry : cfg.AllRoute()) {
        auto p = config::ParsePrefix(entry);
        if (!p)
            return p.err();
        auto proto = p->addr.v4 ? vtun::kProtoIPv4 : vtun::kProtoIPv6;
        if (auto err = sp->GetStack().AddProtocolAddress(sp->NIC(), proto, *p))
            return base::Wrapf(err, "AddProtocolAddress({}): {}", p->String(), err.Text());
    }
    return {};
}

} // namespace oxa::vpn
